#include "app/dialogs/language_choices.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "stt/provider_protocol.h"
#include "whisper/whisper.h"

namespace velquarin::app {
namespace {

using stt::EngineKind;

struct DocumentedLanguage {
  const char* code;
  const char* label;
};

constexpr DocumentedLanguage kAssemblyAiUniversal35[] = {
    {"ar", "Arabic"},    {"en_au", "Australian English"}, {"en_uk", "British English"},
    {"da", "Danish"},    {"nl", "Dutch"},                 {"fi", "Finnish"},
    {"fr", "French"},    {"de", "German"},                {"en", "Global English"},
    {"he", "Hebrew"},    {"hi", "Hindi"},                 {"it", "Italian"},
    {"ja", "Japanese"},  {"zh", "Mandarin"},              {"no", "Norwegian"},
    {"pt", "Portuguese"}, {"es", "Spanish"},              {"sv", "Swedish"},
    {"tr", "Turkish"},   {"en_us", "US English"},         {"vi", "Vietnamese"},
};

constexpr DocumentedLanguage kAssemblyAiOther[] = {
    {"af", "Afrikaans"},      {"sq", "Albanian"},        {"am", "Amharic"},
    {"ar", "Arabic"},         {"hy", "Armenian"},        {"as", "Assamese"},
    {"en_au", "Australian English"}, {"az", "Azerbaijani"}, {"ba", "Bashkir"},
    {"eu", "Basque"},         {"be", "Belarusian"},      {"bn", "Bengali"},
    {"bs", "Bosnian"},        {"br", "Breton"},          {"en_uk", "British English"},
    {"bg", "Bulgarian"},      {"my", "Burmese"},         {"ca", "Catalan"},
    {"zh", "Chinese"},        {"hr", "Croatian"},        {"cs", "Czech"},
    {"da", "Danish"},         {"nl", "Dutch"},           {"et", "Estonian"},
    {"fo", "Faroese"},        {"fi", "Finnish"},         {"fr", "French"},
    {"gl", "Galician"},       {"ka", "Georgian"},        {"de", "German"},
    {"en", "Global English"}, {"el", "Greek"},           {"gu", "Gujarati"},
    {"ht", "Haitian"},        {"ha", "Hausa"},           {"haw", "Hawaiian"},
    {"he", "Hebrew"},         {"hi", "Hindi"},           {"hu", "Hungarian"},
    {"is", "Icelandic"},      {"id", "Indonesian"},      {"it", "Italian"},
    {"ja", "Japanese"},       {"jw", "Javanese"},        {"kn", "Kannada"},
    {"kk", "Kazakh"},         {"km", "Khmer"},           {"ko", "Korean"},
    {"lo", "Lao"},            {"la", "Latin"},           {"lv", "Latvian"},
    {"ln", "Lingala"},        {"lt", "Lithuanian"},      {"lb", "Luxembourgish"},
    {"mk", "Macedonian"},     {"mg", "Malagasy"},        {"ms", "Malay"},
    {"ml", "Malayalam"},      {"mt", "Maltese"},         {"mi", "Maori"},
    {"mr", "Marathi"},        {"mn", "Mongolian"},       {"ne", "Nepali"},
    {"no", "Norwegian"},      {"nn", "Norwegian Nynorsk"}, {"oc", "Occitan"},
    {"pa", "Panjabi"},        {"ps", "Pashto"},          {"fa", "Persian"},
    {"pl", "Polish"},         {"pt", "Portuguese"},      {"ro", "Romanian"},
    {"ru", "Russian"},        {"sa", "Sanskrit"},        {"sr", "Serbian"},
    {"sn", "Shona"},          {"sd", "Sindhi"},          {"si", "Sinhala"},
    {"sk", "Slovak"},         {"sl", "Slovenian"},       {"so", "Somali"},
    {"es", "Spanish"},        {"su", "Sundanese"},       {"sw", "Swahili"},
    {"sv", "Swedish"},        {"de_ch", "Swiss German"}, {"tl", "Tagalog"},
    {"tg", "Tajik"},          {"ta", "Tamil"},           {"tt", "Tatar"},
    {"te", "Telugu"},         {"th", "Thai"},            {"bo", "Tibetan"},
    {"tr", "Turkish"},        {"tk", "Turkmen"},         {"uk", "Ukrainian"},
    {"ur", "Urdu"},           {"en_us", "US English"},   {"uz", "Uzbek"},
    {"vi", "Vietnamese"},     {"cy", "Welsh"},           {"yi", "Yiddish"},
    {"yo", "Yoruba"},
};

// Google's locales with their display names, in the order of the names.
constexpr DocumentedLanguage kGoogleLocales[] = {
    {"af-ZA", "Afrikaans (South Africa)"},
    {"sq-AL", "Albanian (Albania)"},
    {"am-ET", "Amharic (Ethiopia)"},
    {"ar-DZ", "Arabic (Algeria)"},
    {"ar-BH", "Arabic (Bahrain)"},
    {"ar-EG", "Arabic (Egypt)"},
    {"ar-IQ", "Arabic (Iraq)"},
    {"ar-IL", "Arabic (Israel)"},
    {"ar-JO", "Arabic (Jordan)"},
    {"ar-KW", "Arabic (Kuwait)"},
    {"ar-LB", "Arabic (Lebanon)"},
    {"ar-MR", "Arabic (Mauritania)"},
    {"ar-MA", "Arabic (Morocco)"},
    {"ar-OM", "Arabic (Oman)"},
    {"ar-QA", "Arabic (Qatar)"},
    {"ar-SA", "Arabic (Saudi Arabia)"},
    {"ar-PS", "Arabic (State of Palestine)"},
    {"ar-SY", "Arabic (Syria)"},
    {"ar-TN", "Arabic (Tunisia)"},
    {"ar-AE", "Arabic (United Arab Emirates)"},
    {"ar-YE", "Arabic (Yemen)"},
    {"hy-AM", "Armenian (Armenia)"},
    {"az-AZ", "Azerbaijani (Azerbaijan)"},
    {"eu-ES", "Basque (Spain)"},
    {"bn-BD", "Bengali (Bangladesh)"},
    {"bn-IN", "Bengali (India)"},
    {"bs-BA", "Bosnian (Bosnia and Herzegovina)"},
    {"bg-BG", "Bulgarian (Bulgaria)"},
    {"my-MM", "Burmese (Myanmar)"},
    {"ca-ES", "Catalan (Spain)"},
    {"cmn-Hans-CN", "Chinese (Simplified, China)"},
    {"cmn-Hans-HK", "Chinese (Simplified, Hong Kong)"},
    {"yue-Hant-HK", "Chinese, Cantonese (Traditional Hong Kong)"},
    {"cmn-Hant-TW", "Chinese, Mandarin (Traditional, Taiwan)"},
    {"hr-HR", "Croatian (Croatia)"},
    {"cs-CZ", "Czech (Czech Republic)"},
    {"da-DK", "Danish (Denmark)"},
    {"nl-BE", "Dutch (Belgium)"},
    {"nl-NL", "Dutch (Netherlands)"},
    {"en-AU", "English (Australia)"},
    {"en-CA", "English (Canada)"},
    {"en-GH", "English (Ghana)"},
    {"en-HK", "English (Hong Kong)"},
    {"en-IN", "English (India)"},
    {"en-IE", "English (Ireland)"},
    {"en-KE", "English (Kenya)"},
    {"en-NZ", "English (New Zealand)"},
    {"en-NG", "English (Nigeria)"},
    {"en-PK", "English (Pakistan)"},
    {"en-PH", "English (Philippines)"},
    {"en-SG", "English (Singapore)"},
    {"en-ZA", "English (South Africa)"},
    {"en-TZ", "English (Tanzania)"},
    {"en-GB", "English (United Kingdom)"},
    {"en-US", "English (United States)"},
    {"et-EE", "Estonian (Estonia)"},
    {"fil-PH", "Filipino (Philippines)"},
    {"fi-FI", "Finnish (Finland)"},
    {"fr-BE", "French (Belgium)"},
    {"fr-CA", "French (Canada)"},
    {"fr-FR", "French (France)"},
    {"fr-CH", "French (Switzerland)"},
    {"gl-ES", "Galician (Spain)"},
    {"ka-GE", "Georgian (Georgia)"},
    {"de-AT", "German (Austria)"},
    {"de-DE", "German (Germany)"},
    {"de-CH", "German (Switzerland)"},
    {"el-GR", "Greek (Greece)"},
    {"gu-IN", "Gujarati (India)"},
    {"iw-IL", "Hebrew (Israel)"},
    {"hi-IN", "Hindi (India)"},
    {"hu-HU", "Hungarian (Hungary)"},
    {"is-IS", "Icelandic (Iceland)"},
    {"id-ID", "Indonesian (Indonesia)"},
    {"it-IT", "Italian (Italy)"},
    {"it-CH", "Italian (Switzerland)"},
    {"ja-JP", "Japanese (Japan)"},
    {"jv-ID", "Javanese (Indonesia)"},
    {"kn-IN", "Kannada (India)"},
    {"kk-KZ", "Kazakh (Kazakhstan)"},
    {"km-KH", "Khmer (Cambodia)"},
    {"rw-RW", "Kinyarwanda (Rwanda)"},
    {"ko-KR", "Korean (South Korea)"},
    {"lo-LA", "Lao (Laos)"},
    {"lv-LV", "Latvian (Latvia)"},
    {"lt-LT", "Lithuanian (Lithuania)"},
    {"mk-MK", "Macedonian (North Macedonia)"},
    {"ms-MY", "Malay (Malaysia)"},
    {"ml-IN", "Malayalam (India)"},
    {"mr-IN", "Marathi (India)"},
    {"mn-MN", "Mongolian (Mongolia)"},
    {"ne-NP", "Nepali (Nepal)"},
    {"no-NO", "Norwegian Bokm\u00e5l (Norway)"},
    {"fa-IR", "Persian (Iran)"},
    {"pl-PL", "Polish (Poland)"},
    {"pt-BR", "Portuguese (Brazil)"},
    {"pt-PT", "Portuguese (Portugal)"},
    {"pa-Guru-IN", "Punjabi (Gurmukhi India)"},
    {"ro-RO", "Romanian (Romania)"},
    {"ru-RU", "Russian (Russia)"},
    {"sr-RS", "Serbian (Serbia)"},
    {"si-LK", "Sinhala (Sri Lanka)"},
    {"sk-SK", "Slovak (Slovakia)"},
    {"sl-SI", "Slovenian (Slovenia)"},
    {"st-ZA", "Southern Sotho (South Africa)"},
    {"es-AR", "Spanish (Argentina)"},
    {"es-BO", "Spanish (Bolivia)"},
    {"es-CL", "Spanish (Chile)"},
    {"es-CO", "Spanish (Colombia)"},
    {"es-CR", "Spanish (Costa Rica)"},
    {"es-DO", "Spanish (Dominican Republic)"},
    {"es-EC", "Spanish (Ecuador)"},
    {"es-SV", "Spanish (El Salvador)"},
    {"es-GT", "Spanish (Guatemala)"},
    {"es-HN", "Spanish (Honduras)"},
    {"es-MX", "Spanish (Mexico)"},
    {"es-NI", "Spanish (Nicaragua)"},
    {"es-PA", "Spanish (Panama)"},
    {"es-PY", "Spanish (Paraguay)"},
    {"es-PE", "Spanish (Peru)"},
    {"es-PR", "Spanish (Puerto Rico)"},
    {"es-ES", "Spanish (Spain)"},
    {"es-US", "Spanish (United States)"},
    {"es-UY", "Spanish (Uruguay)"},
    {"es-VE", "Spanish (Venezuela)"},
    {"su-ID", "Sundanese (Indonesia)"},
    {"sw-KE", "Swahili (Kenya)"},
    {"sw-TZ", "Swahili (Tanzania)"},
    {"ss-Latn-ZA", "Swati (Latin, South Africa)"},
    {"sv-SE", "Swedish (Sweden)"},
    {"ta-IN", "Tamil (India)"},
    {"ta-MY", "Tamil (Malaysia)"},
    {"ta-SG", "Tamil (Singapore)"},
    {"ta-LK", "Tamil (Sri Lanka)"},
    {"te-IN", "Telugu (India)"},
    {"th-TH", "Thai (Thailand)"},
    {"ts-ZA", "Tsonga (South Africa)"},
    {"tn-Latn-ZA", "Tswana (Latin, South Africa)"},
    {"tr-TR", "Turkish (Turkey)"},
    {"uk-UA", "Ukrainian (Ukraine)"},
    {"ur-IN", "Urdu (India)"},
    {"ur-PK", "Urdu (Pakistan)"},
    {"uz-UZ", "Uzbek (Uzbekistan)"},
    {"ve-ZA", "Venda (South Africa)"},
    {"vi-VN", "Vietnamese (Vietnam)"},
    {"xh-ZA", "Xhosa (South Africa)"},
    {"zu-ZA", "Zulu (South Africa)"},
};

// command_and_search takes every locale above but these.
constexpr const char* kNotInCommandAndSearch[] = {"rw-RW", "st-ZA", "ss-Latn-ZA", "ts-ZA",
                                                  "tn-Latn-ZA", "ve-ZA", "xh-ZA"};

constexpr const char* kGoogleLatest[] = {
    "ar-DZ", "ar-BH", "ar-EG", "ar-IQ", "ar-IL", "ar-JO", "ar-KW", "ar-LB", "ar-MR", "ar-MA", "ar-OM",
    "ar-QA", "ar-SA", "ar-PS", "ar-TN", "ar-AE", "ar-YE", "bn-BD", "bg-BG", "cs-CZ", "da-DK", "nl-NL",
    "en-AU", "en-IN", "en-GB", "en-US", "fi-FI", "fr-CA", "fr-FR", "de-DE", "hi-IN", "hu-HU", "id-ID",
    "it-IT", "ja-JP", "kn-IN", "km-KH", "rw-RW", "ko-KR", "mk-MK", "ml-IN", "mr-IN", "no-NO", "pl-PL",
    "pt-BR", "pt-PT", "ro-RO", "ru-RU", "st-ZA", "es-ES", "es-US", "ss-Latn-ZA", "sv-SE", "ta-IN", "te-IN",
    "th-TH", "ts-ZA", "tn-Latn-ZA", "tr-TR", "uk-UA", "ve-ZA", "vi-VN", "xh-ZA",
};

constexpr const char* kGooglePhoneCall[] = {"en-AU", "en-GB", "en-US", "fr-CA", "fr-FR", "de-DE",
                                            "it-IT", "ja-JP", "pt-BR", "ru-RU", "es-ES", "es-US"};

constexpr const char* kGoogleVideo[] = {"en-US"};

template <std::size_t N>
LanguageRows documentedRows(const DocumentedLanguage (&table)[N]) {
  LanguageRows rows;
  rows.reserve(N);
  for (const DocumentedLanguage& entry : table) rows.push_back({entry.label, entry.code});
  return rows;
}

// The locales of the name table that `keep` accepts, in the table's order.
template <class Keep>
LanguageRows googleRowsWhere(Keep keep) {
  LanguageRows rows;
  for (const DocumentedLanguage& entry : kGoogleLocales) {
    if (keep(std::string_view(entry.code))) rows.push_back({entry.label, entry.code});
  }
  return rows;
}

template <std::size_t N>
bool listed(const char* const (&codes)[N], std::string_view code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

void sortByLabel(LanguageRows& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const stt::CatalogChoice& a, const stt::CatalogChoice& b) { return a.label < b.label; });
}

std::string joinLabel(std::string_view name, std::string_view code) {
  std::string label(name);
  label += kLabelSeparator;
  label += code;
  return label;
}

}  // namespace

LanguageSource languageSource(stt::EngineKind kind) {
  switch (kind) {
    case EngineKind::assemblyAi:
    case EngineKind::google: return LanguageSource::documented;
    case EngineKind::deepgram:
    case EngineKind::azure:
    case EngineKind::speechmatics: return LanguageSource::provider;
    default: return LanguageSource::whisperTable;
  }
}

LanguageRows staticLanguages(stt::EngineKind kind, std::string_view model) {
  switch (kind) {
    case EngineKind::deepgram:
    case EngineKind::azure:
    case EngineKind::speechmatics: return askFirstLanguages();
    case EngineKind::assemblyAi: return assemblyAiLanguages(model);
    case EngineKind::google: return googleLanguages(model);
    default: return whisperLanguages();
  }
}

const LanguageRows& whisperLanguages() {
  static const LanguageRows rows = [] {
    LanguageRows built;
    for (int id = 0; id <= whisper_lang_max_id(); ++id) {
      const char* code = whisper_lang_str(id);
      if (!code) continue;
      const char* name = whisper_lang_str_full(id);
      built.push_back({joinLabel(capitaliseFirst(name ? name : code), code), code});
    }
    sortByLabel(built);
    return built;
  }();
  return rows;
}

LanguageRows askFirstLanguages() {
  return {{joinLabel("Portuguese", "pt"), "pt"}, {joinLabel("English", "en"), "en"},
          {joinLabel("Spanish", "es"), "es"}};
}

LanguageRows assemblyAiLanguages(std::string_view model) {
  if (model == "universal-3-5-pro") return documentedRows(kAssemblyAiUniversal35);
  return documentedRows(kAssemblyAiOther);
}

LanguageRows googleLanguages(std::string_view model) {
  if (model == "latest_short" || model == "latest_long") {
    return googleRowsWhere([](std::string_view code) { return listed(kGoogleLatest, code); });
  }
  if (model == "phone_call") {
    return googleRowsWhere([](std::string_view code) { return listed(kGooglePhoneCall, code); });
  }
  if (model == "video") {
    return googleRowsWhere([](std::string_view code) { return listed(kGoogleVideo, code); });
  }
  return googleRowsWhere([](std::string_view code) { return !listed(kNotInCommandAndSearch, code); });
}

std::string languageLabel(std::string_view code, std::string_view description) {
  if (!description.empty()) return joinLabel(description, code);
  const std::string base = baseLanguageCode(code);
  const int id = base.empty() ? -1 : whisper_lang_id(base.c_str());
  if (id >= 0) {
    if (const char* name = whisper_lang_str_full(id)) return joinLabel(capitaliseFirst(name), code);
  }
  return std::string(code);
}

std::string baseLanguageCode(std::string_view code) {
  const std::size_t cut = code.find_first_of("-_");
  return std::string(cut == std::string_view::npos ? code : code.substr(0, cut));
}

std::string capitaliseFirst(std::string_view text) {
  std::string result(text);
  if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') result[0] = static_cast<char>(result[0] - 'a' + 'A');
  return result;
}

LanguageRows toLanguageChoices(const std::vector<ListedLanguage>& languages) {
  LanguageRows rows;
  std::set<std::string_view> seen;
  for (const ListedLanguage& language : languages) {
    if (language.code.empty() || !seen.insert(language.code).second) continue;
    rows.push_back({languageLabel(language.code, language.description), std::string(language.code)});
  }
  sortByLabel(rows);
  return rows;
}

std::size_t rowIndexOf(const LanguageRows& rows, std::string_view id) {
  const auto find = [&](const auto& matches) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (matches(rows[i].id)) return i;
    }
    return std::nullopt;
  };
  if (auto exact = find([&](const std::string& row) { return row == id; })) return *exact;
  // A bare language code in a list of locales (Google's): the locale the
  // engine sends for that code, else the first locale of the language, so
  // that confirming an untouched dialog keeps the language the user had.
  if (!id.empty() && baseLanguageCode(id) == id) {
    const std::string sent = stt::providerLocale(id);
    if (auto locale = find([&](const std::string& row) { return row == sent; })) return *locale;
    if (auto language = find([&](const std::string& row) { return baseLanguageCode(row) == id; })) return *language;
  }
  return 0;
}

namespace {

// Every line under the list reads as a sentence, one that ends in an error's
// own text included.
std::string asSentence(std::string text) {
  const std::string_view ellipsis = "\u2026";
  const bool ended = !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?' ||
                                       std::string_view(text).ends_with(ellipsis));
  return ended ? text : text + ".";
}

}  // namespace

std::string languageStatusText(const LanguageListState& state) {
  switch (state.source) {
    case LanguageSource::documented:
      return std::to_string(state.shownLanguages) + " for this model, from the provider's documentation, read " +
             std::string(kDocumentedListsRead) + ". This provider publishes no list to ask for.";
    case LanguageSource::provider:
      if (state.providerLanguages > 0) {
        return std::to_string(state.providerLanguages) + " for this model, as the provider just listed them.";
      }
      if (!state.providerError.empty()) return asSentence("Could not ask the provider: " + state.providerError);
      if (state.asking) return "Asking the provider which languages this model transcribes\u2026";
      return "Open the list to ask the provider what this model transcribes.";
    default:
      return "The " + std::to_string(state.shownLanguages) + " languages the bundled Whisper accepts.";
  }
}

}  // namespace velquarin::app
