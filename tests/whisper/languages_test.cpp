/*
 * Checks the language table through the C API. Ids 0 to 99 map to distinct short codes and full
 * names, both of which look up back to the same id. Inputs outside the table give -1 from
 * whisper_lang_id or a null pointer from the string lookups.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "whisper/whisper.h"

namespace {

TEST(Languages, TableIdsCodesAndNames) {
  EXPECT_EQ(whisper_lang_max_id(), 99);
  struct Case {
    int id;
    const char* code;
    const char* name;
  };
  const Case cases[] = {{0, "en", "english"},    {1, "zh", "chinese"},    {2, "de", "german"},  {3, "es", "spanish"},
                        {4, "ru", "russian"},    {8, "pt", "portuguese"}, {20, "he", "hebrew"}, {97, "jw", "javanese"},
                        {98, "su", "sundanese"}, {99, "yue", "cantonese"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(whisper_lang_str(c.id), c.code);
    EXPECT_STREQ(whisper_lang_str_full(c.id), c.name);
    EXPECT_EQ(whisper_lang_id(c.code), c.id);
    EXPECT_EQ(whisper_lang_id(c.name), c.id);
  }
  std::set<std::string> codes, names;
  // Every id round-trips through its code, and two sets of 100 entries show that no code or name
  // repeats.
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    codes.insert(whisper_lang_str(id));
    names.insert(whisper_lang_str_full(id));
    EXPECT_EQ(whisper_lang_id(whisper_lang_str(id)), id);
  }
  EXPECT_EQ(codes.size(), 100u);
  EXPECT_EQ(names.size(), 100u);
}

TEST(Languages, UnknownInputs) {
  // Lookup is exact, so none of these near misses, including the empty string, matches an entry.
  for (const char* text : {"", "xx", "auto", "English ", "engl"}) EXPECT_EQ(whisper_lang_id(text), -1) << text;
  EXPECT_EQ(whisper_lang_id(nullptr), -1);
  EXPECT_EQ(whisper_lang_str(-1), nullptr);
  EXPECT_EQ(whisper_lang_str(100), nullptr);
  EXPECT_EQ(whisper_lang_str_full(100), nullptr);
}

}  // namespace
