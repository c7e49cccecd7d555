/*
 * Turns fixed, hand-written language tables into the CatalogChoice rows the engine dialog shows
 * for providers that have no listing request. AssemblyAI rows copy one of two tables whole. Google
 * rows always walk the single locale-to-name table and keep the locales that a per-model filter
 * accepts, so every Google list takes its labels and its order from that one table, whatever order
 * the filter arrays use. The filters are plain code arrays, searched by content through listed().
 * Nothing is cached: each call builds a new vector from constexpr data.
 */
#include "stt/documented_languages.h"

#include <algorithm>
#include <iterator>

namespace velquarin::stt {
namespace {

// One documented entry: the code that gets stored as the row's id, and the provider's own display
// name. Both point at string literals with static storage.
struct DocumentedLanguage {
  const char* code;
  const char* label;
};

// clang-format off
constexpr DocumentedLanguage kAssemblyAiUniversal35[] = {
    {"ar", "Arabic"},    {"en_au", "Australian English"}, {"en_uk", "British English"},
    {"da", "Danish"},    {"nl", "Dutch"},                 {"fi", "Finnish"},
    {"fr", "French"},    {"de", "German"},                {"en", "Global English"},
    {"he", "Hebrew"},    {"hi", "Hindi"},                 {"it", "Italian"},
    {"ja", "Japanese"},  {"zh", "Mandarin"},              {"no", "Norwegian"},
    {"pt", "Portuguese"}, {"es", "Spanish"},              {"sv", "Swedish"},
    {"tr", "Turkish"},   {"en_us", "US English"},         {"vi", "Vietnamese"},
};
// clang-format on

// clang-format off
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
// clang-format on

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
constexpr const char* kNotInCommandAndSearch[] = {"rw-RW",      "st-ZA", "ss-Latn-ZA", "ts-ZA",
                                                  "tn-Latn-ZA", "ve-ZA", "xh-ZA"};

// Locales of latest_short and latest_long. Only membership counts here: rows come out in
// kGoogleLocales' order, and a code missing from that table produces no row at all. It includes
// rw-RW, st-ZA and the other locales that command_and_search leaves out.
constexpr const char* kGoogleLatest[] = {
    "ar-DZ", "ar-BH", "ar-EG",      "ar-IQ", "ar-IL", "ar-JO", "ar-KW", "ar-LB",      "ar-MR", "ar-MA", "ar-OM",
    "ar-QA", "ar-SA", "ar-PS",      "ar-TN", "ar-AE", "ar-YE", "bn-BD", "bg-BG",      "cs-CZ", "da-DK", "nl-NL",
    "en-AU", "en-IN", "en-GB",      "en-US", "fi-FI", "fr-CA", "fr-FR", "de-DE",      "hi-IN", "hu-HU", "id-ID",
    "it-IT", "ja-JP", "kn-IN",      "km-KH", "rw-RW", "ko-KR", "mk-MK", "ml-IN",      "mr-IN", "no-NO", "pl-PL",
    "pt-BR", "pt-PT", "ro-RO",      "ru-RU", "st-ZA", "es-ES", "es-US", "ss-Latn-ZA", "sv-SE", "ta-IN", "te-IN",
    "th-TH", "ts-ZA", "tn-Latn-ZA", "tr-TR", "uk-UA", "ve-ZA", "vi-VN", "xh-ZA",
};

// phone_call's filter. googleLanguages("phone_call") yields these twelve locales as rows, labelled
// and ordered by kGoogleLocales.
constexpr const char* kGooglePhoneCall[] = {"en-AU", "en-GB", "en-US", "fr-CA", "fr-FR", "de-DE",
                                            "it-IT", "ja-JP", "pt-BR", "ru-RU", "es-ES", "es-US"};

// video's only locale, so the filter keeps exactly one row: {"English (United States)", "en-US"}.
constexpr const char* kGoogleVideo[] = {"en-US"};

// Copies a whole table into rows. N is deduced from the array reference, so no size is passed and
// the table cannot decay to a pointer.
template <std::size_t N>
std::vector<CatalogChoice> documentedRows(const DocumentedLanguage (&table)[N]) {
  std::vector<CatalogChoice> rows;
  // The row count is exactly N, so one reservation avoids any regrowth.
  rows.reserve(N);
  // The brace order follows CatalogChoice (label, then id), the reverse of DocumentedLanguage's
  // code-then-label layout. Swapping them would store display names as ids.
  for (const DocumentedLanguage& entry : table) rows.push_back({entry.label, entry.code});
  return rows;
}

// The locales of the name table that `keep` accepts, in the table's order.
template <class Keep>
std::vector<CatalogChoice> googleRowsWhere(Keep keep) {
  // There is no reserve here, because how many locales pass the filter is only known after the
  // walk.
  std::vector<CatalogChoice> rows;
  // Iterates the name table, not the filter list, so labels and order always come from
  // kGoogleLocales.
  for (const DocumentedLanguage& entry : kGoogleLocales) {
    // Each locale is tested once; a filter that accepts nothing gives an empty vector.
    if (keep(std::string_view(entry.code))) rows.push_back({entry.label, entry.code});
  }
  return rows;
}

// True when `code` equals one of the array's strings. std::find compares each const char* with the
// string_view character by character, not by pointer, so equal text from any source matches. The
// search is linear.
template <std::size_t N>
bool listed(const char* const (&codes)[N], std::string_view code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

// Chooses by exact id. Only "universal-3-5-pro" gets the short table; "universal-3-pro",
// "universal-2", an empty id or a misspelt one all fall through to kAssemblyAiOther.
std::vector<CatalogChoice> assemblyAiLanguages(std::string_view model) {
  if (model == "universal-3-5-pro") return documentedRows(kAssemblyAiUniversal35);
  return documentedRows(kAssemblyAiOther);
}

// Every branch reuses googleRowsWhere with a different test, so only the filter varies between
// models.
std::vector<CatalogChoice> googleLanguages(std::string_view model) {
  // Both latest models share one filter. The comparison is case-sensitive, so "Latest_Short" ends
  // up in the default branch.
  if (model == "latest_short" || model == "latest_long") {
    return googleRowsWhere([](std::string_view code) { return listed(kGoogleLatest, code); });
  }
  if (model == "phone_call") {
    return googleRowsWhere([](std::string_view code) { return listed(kGooglePhoneCall, code); });
  }
  if (model == "video") {
    return googleRowsWhere([](std::string_view code) { return listed(kGoogleVideo, code); });
  }
  // Default branch: command_and_search and any unrecognised or empty id get every locale except
  // the seven excluded ones. For example "zu-ZA" stays but "xh-ZA" is dropped.
  return googleRowsWhere([](std::string_view code) { return !listed(kNotInCommandAndSearch, code); });
}

}  // namespace velquarin::stt
