/*
 * Checks the window-free logic behind the logs dialog. applyLogsEntries writes the folder text and
 * each kind's keep-for row into core::LogSettings, while shownLogFolder and keepForSelection turn
 * stored settings back into what the dialog shows. browseStart, folderToOpen and runFilesText give
 * the starting folder and texts for its buttons and rows. The fixture points HOME and
 * XDG_CONFIG_HOME into a temporary folder, so core::logRoot({}) lies inside it and the paths below
 * are predictable.
 */
#include "app/dialogs/logs_form.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/log_store.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

class LogsForm : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
  }
  test::TempDir home;
  test::ScopedEnv env;
};

TEST_F(LogsForm, TheDefaultRootIsStoredAsTheEmptyFolderAndAnyOtherAsTypedTrimmed) {
  // The default root is typed exactly, with blanks and a trailing slash, or as nothing at all;
  // each of these stores "", so the setting keeps following the default. Any other folder is
  // stored with only its outer blanks removed.
  const std::string defaultRoot = core::logRoot({}).string();
  const struct {
    std::string typed;
    std::string stored;
  } cases[] = {
      {defaultRoot, ""},
      {"  " + defaultRoot + "/ ", ""},
      {"", ""},
      {"  /data/Di\u00e1rio #1 ", "/data/Di\u00e1rio #1"},
  };
  for (const auto& c : cases) {
    core::LogSettings logs;
    logs.folder = "before";
    // No selections are given, so only the folder is written.
    applyLogsEntries(LogsEntries{c.typed, {}}, logs);
    EXPECT_EQ(logs.folder, c.stored) << c.typed;
  }
  core::LogSettings logs;
  // An empty stored folder shows as the default root, so the dialog never shows a blank field for
  // it.
  EXPECT_EQ(shownLogFolder(logs), defaultRoot);
  logs.folder = "/elsewhere";
  EXPECT_EQ(shownLogFolder(logs), "/elsewhere");
}

TEST_F(LogsForm, EachKindStoresItsChoiceAndAnUnknownStoredIdShowsOff) {
  core::LogSettings logs;
  // The texts are given in LogKind order: Diagnostics, Metrics, Transcripts, Words, Phrases. Rows
  // 0, 2 and 3 stand for "off", "7d" and "1m", so the selections {2, 0, -1, 2, 3} store "7d",
  // "off", the kept "1m", "7d" and "1m".
  logs.keepFor = core::KeepForTexts{{"7d", "bogus", "1m", "1d", "off"}};
  // A stored id with no row maps to row 0, which is Off.
  EXPECT_EQ(keepForSelection("bogus"), 0);
  EXPECT_EQ(keepForSelection("1m"), 3);
  applyLogsEntries(LogsEntries{"", {keepForSelection("7d"), 0, -1, 2, 3}}, logs);
  EXPECT_EQ(logs.keepFor[core::LogKind::Diagnostics], "7d");
  EXPECT_EQ(logs.keepFor[core::LogKind::Metrics], "off");
  EXPECT_EQ(logs.keepFor[core::LogKind::Transcripts], "1m") << "no selection keeps the stored value";
  EXPECT_EQ(logs.keepFor[core::LogKind::Words], "7d");
  EXPECT_EQ(logs.keepFor[core::LogKind::Phrases], "1m");
}

// The picker opens on a folder that exists: one not made yet would show an
// empty "Recent" view instead.
TEST_F(LogsForm, BrowseStartsInTheNearestFolderThatExists) {
  const auto documents = home.path() / "Documents";
  const auto logs = home.path() / "logs";
  std::filesystem::create_directories(logs / "made");
  std::ofstream(logs / "a-file") << "x";
  // Each row's arrange step runs in turn, and the folders it makes stay for later rows. "The
  // default root" row therefore sees the Documents folder made by the row before it. The relative
  // "logs" resolves to the default root, and a path with nothing of it existing climbs to "/".
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string field;
    std::filesystem::path start;
  } cases[] = {
      {"no Documents folder yet", [] {}, "", home.path()},
      {"the default root not made yet", [&] { std::filesystem::create_directories(documents); }, "", documents},
      {"the default root", [&] { std::filesystem::create_directories(documents / "Velquarin"); }, "",
       documents / "Velquarin"},
      {"a folder that exists, blanks and a slash around it", [] {}, "  " + (logs / "made").string() + "/ ",
       logs / "made"},
      {"folders not made yet", [] {}, (logs / "not-yet" / "deeper").string(), logs},
      {"a file", [] {}, (logs / "a-file").string(), logs},
      {"a relative path", [] {}, "logs", documents / "Velquarin"},
      {"nothing of it there", [] {}, "/velquarin-no-such-folder/x", "/"},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(browseStart(c.field), c.start) << c.name;
  }
}

TEST_F(LogsForm, OpenFolderFallsBackToTheParent) {
  const auto root = home.path() / "logs";
  // A folder not made yet opens its parent, with or without a trailing slash, while a folder that
  // exists opens itself.
  EXPECT_EQ(folderToOpen(root / "not-yet"), root);
  EXPECT_EQ(folderToOpen(root / "not-yet/"), root);
  std::filesystem::create_directories(root / "made");
  EXPECT_EQ(folderToOpen(root / "made"), root / "made");
  EXPECT_EQ(runFilesText("2026-01-31_07-05-09"), "This run's files: 2026-01-31_07-05-09.*");
}

}  // namespace
}  // namespace velquarin::app
