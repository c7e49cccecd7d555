#include "injection/keymap_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "injection/display_runtime_files.h"
#include "support/bounded_run.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::injection {
namespace {

TEST(KeymapJournal, WhatIsWrittenReadsBackAndACutShortFileRestoresWhatItCan) {
  const std::vector<JournalEntry> entries = {
      {8, {0, 0, 0, 0, 0, 0, 0}},
      {9, {0xff1b, 0, 0xff1b}},
      {255, {0x1000000 + 0x1F600}},
  };
  const std::string text = formatKeymapJournal(entries);
  EXPECT_EQ(parseKeymapJournal(text), entries);

  // A kill in mid-write: the last line without its line feed is dropped.
  EXPECT_EQ(parseKeymapJournal(text.substr(0, text.size() - 3)),
            std::vector<JournalEntry>(entries.begin(), entries.begin() + 2));
  // Lines that do not parse are skipped; another file is no journal at all.
  EXPECT_EQ(parseKeymapJournal(text + "7 0\n300 0\nx 0\n12\n12 zz\n13 ff08\n"), [&] {
    auto more = entries;
    more.push_back({13, {0xff08}});
    return more;
  }());
  EXPECT_TRUE(parseKeymapJournal("8 0 0\n").empty());
  EXPECT_TRUE(parseKeymapJournal("").empty());
}

TEST(KeymapJournal, OnlyARowThatStillHoldsOneTemporaryKeysymIsRestored) {
  const std::vector<KeySymbol> empty = {0, 0, 0, 0};
  struct Case {
    std::vector<KeySymbol> current;
    std::vector<KeySymbol> original;
    bool restore;
  };
  const std::vector<Case> cases = {
      {{0x10000e9, 0x10000e9, 0, 0}, empty, true},        // as the injector binds it
      {{0x10000e9, 0x10000e9}, empty, true},              // narrower row
      {{0x10000e9, 0, 0x10000e9, 0, 0, 0}, empty, true},  // wider, same keysym
      {empty, empty, false},                              // already put back
      {{0x61, 0x41, 0, 0}, empty, false},                 // the user mapped a letter there since
      {{0x61, 0x61, 0, 0}, {0x61, 0x61, 0, 0}, false},    // unchanged
      {{0x62, 0x62, 0, 0}, {0x61, 0x41, 0, 0}, true},     // a used keycode the injector took over
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(holdsTemporaryBinding(cases[i].current, cases[i].original), cases[i].restore) << "case " << i;
  }
}

TEST(KeymapJournal, FileIsReplacedWholeAndGoesAway) {
  test::TempDir dir;
  const auto path = dir.path() / "keymap-0";
  EXPECT_TRUE(readKeymapJournal(path).empty());
  ASSERT_TRUE(writeKeymapJournal(path, {{20, {0, 0}}}));
  ASSERT_TRUE(writeKeymapJournal(path, {{21, {0, 0}}, {22, {0, 0}}}));
  EXPECT_EQ(readKeymapJournal(path), (std::vector<JournalEntry>{{21, {0, 0}}, {22, {0, 0}}}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keymap-0.new"));
  removeKeymapJournal(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A folder that is gone: the write fails and says so.
  EXPECT_FALSE(writeKeymapJournal(dir.path() / "gone" / "keymap-0", {{20, {0}}}));
}

// A journal that is a named pipe would hold the start-up for ever, one that
// is /dev/zero or huge would be read until memory runs out: each is refused
// at once with what it is.
TEST(KeymapJournal, APipeADeviceOrAHugeFileIsRefusedAtOnce) {
  for (const test::Unbounded shape : test::kUnboundedShapes) {
    SCOPED_TRACE(test::shapeName(shape));
    test::TempDir dir;
    const auto path = dir.path() / "keymap-0";
    test::makeUnboundedFile(path, shape);
    const test::BoundedRun run = test::runBounded(
        [&] {
          std::string why;
          const auto entries = readKeymapJournal(path, &why);
          return std::to_string(entries.size()) + "\n" + why;
        },
        std::chrono::seconds(5), std::size_t{64} << 20);
    ASSERT_TRUE(run.finished) << run.why;
    EXPECT_TRUE(run.text.starts_with("0\n" + std::string("cannot read ") + path.string())) << run.text;
    EXPECT_NE(run.text.find(test::refusalOf(shape)), std::string::npos) << run.text;
  }
  std::string why;
  EXPECT_TRUE(readKeymapJournal("/nonexistent/keymap-0", &why).empty());
  EXPECT_EQ(why, "") << "no journal is no refusal";
}

TEST(DisplayRuntimeFiles, OneFilePerDisplayInAPrivateFolder) {
  struct Case {
    std::string display;
    std::string key;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {":0", "0"},         {":0.0", "0"},           {":12.1", "12"},   {"unix:3", "3"},
      {"host:10.2", "host_10"}, {"/tmp/launch-x/org:0", "_tmp_launch-x_org_0"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(displayFileKey(c.display), c.key) << c.display;

  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  env.set("DISPLAY", ":7.0");
  const auto path = displayRuntimePath("keymap", "");
  EXPECT_EQ(path, dir.path() / "velquarin" / "keymap-7");
  struct stat info {};
  ASSERT_EQ(stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(displayRuntimePath("instance", ":7"), dir.path() / "velquarin" / "instance-7");
}

}  // namespace
}  // namespace velquarin::injection
