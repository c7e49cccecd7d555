// Whisper's language table: ids in the order of the language tokens.
#include <cstring>
#include <iterator>

#include "whisper/whisper.h"

namespace {

// A short code and a lowercase English name; whisper_lang_id matches either.
struct Language {
  const char* code;
  const char* name;
};

// The array index is the language id, so inserting or reordering entries changes every id the
// functions below return or accept.
constexpr Language kLanguages[] = {
    {"en", "english"},        {"zh", "chinese"},       {"de", "german"},    {"es", "spanish"},    {"ru", "russian"},
    {"ko", "korean"},         {"fr", "french"},        {"ja", "japanese"},  {"pt", "portuguese"}, {"tr", "turkish"},
    {"pl", "polish"},         {"ca", "catalan"},       {"nl", "dutch"},     {"ar", "arabic"},     {"sv", "swedish"},
    {"it", "italian"},        {"id", "indonesian"},    {"hi", "hindi"},     {"fi", "finnish"},    {"vi", "vietnamese"},
    {"he", "hebrew"},         {"uk", "ukrainian"},     {"el", "greek"},     {"ms", "malay"},      {"cs", "czech"},
    {"ro", "romanian"},       {"da", "danish"},        {"hu", "hungarian"}, {"ta", "tamil"},      {"no", "norwegian"},
    {"th", "thai"},           {"ur", "urdu"},          {"hr", "croatian"},  {"bg", "bulgarian"},  {"lt", "lithuanian"},
    {"la", "latin"},          {"mi", "maori"},         {"ml", "malayalam"}, {"cy", "welsh"},      {"sk", "slovak"},
    {"te", "telugu"},         {"fa", "persian"},       {"lv", "latvian"},   {"bn", "bengali"},    {"sr", "serbian"},
    {"az", "azerbaijani"},    {"sl", "slovenian"},     {"kn", "kannada"},   {"et", "estonian"},   {"mk", "macedonian"},
    {"br", "breton"},         {"eu", "basque"},        {"is", "icelandic"}, {"hy", "armenian"},   {"ne", "nepali"},
    {"mn", "mongolian"},      {"bs", "bosnian"},       {"kk", "kazakh"},    {"sq", "albanian"},   {"sw", "swahili"},
    {"gl", "galician"},       {"mr", "marathi"},       {"pa", "punjabi"},   {"si", "sinhala"},    {"km", "khmer"},
    {"sn", "shona"},          {"yo", "yoruba"},        {"so", "somali"},    {"af", "afrikaans"},  {"oc", "occitan"},
    {"ka", "georgian"},       {"be", "belarusian"},    {"tg", "tajik"},     {"sd", "sindhi"},     {"gu", "gujarati"},
    {"am", "amharic"},        {"yi", "yiddish"},       {"lo", "lao"},       {"uz", "uzbek"},      {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},        {"tk", "turkmen"},   {"nn", "nynorsk"},    {"mt", "maltese"},
    {"sa", "sanskrit"},       {"lb", "luxembourgish"}, {"my", "myanmar"},   {"bo", "tibetan"},    {"tl", "tagalog"},
    {"mg", "malagasy"},       {"as", "assamese"},      {"tt", "tatar"},     {"haw", "hawaiian"},  {"ln", "lingala"},
    {"ha", "hausa"},          {"ba", "bashkir"},       {"jw", "javanese"},  {"su", "sundanese"},  {"yue", "cantonese"},
};
constexpr int kCount = static_cast<int>(std::size(kLanguages));
// Pins the table at 100 entries, so whisper_lang_max_id returns 99.
static_assert(kCount == 100);

}  // namespace

extern "C" {

// The highest valid id, not the count.
int whisper_lang_max_id(void) { return kCount - 1; }

// Linear, case-sensitive search with codes tried before names. For example, "de" and "german" both
// give 2, while "German", an unknown string or null give -1.
int whisper_lang_id(const char* lang) {
  if (lang == nullptr) return -1;
  for (int id = 0; id < kCount; ++id) {
    if (std::strcmp(lang, kLanguages[id].code) == 0) return id;
  }
  for (int id = 0; id < kCount; ++id) {
    if (std::strcmp(lang, kLanguages[id].name) == 0) return id;
  }
  return -1;
}

// Ids outside 0..99, such as -1 or 100, return null instead of reading past the table.
const char* whisper_lang_str(int id) { return id >= 0 && id < kCount ? kLanguages[id].code : nullptr; }

// Same range check as whisper_lang_str, returning the lowercase name.
const char* whisper_lang_str_full(int id) { return id >= 0 && id < kCount ? kLanguages[id].name : nullptr; }

}  // extern "C"
