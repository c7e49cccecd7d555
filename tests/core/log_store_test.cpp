#include "core/log_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::core {
namespace {

namespace fs = std::filesystem;

std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Noon on a January day: no daylight-saving change lies within a month before it.
const std::time_t kNow = localTime(2026, 1, 31, 12, 0, 0);

void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  // The file's own time says "very old": only the stamp in its name counts.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
}

using test::readAll;

LogSettings keepAll(const std::string& keep) {
  LogSettings s;
  for (auto& k : s.keepFor) {
    k = keep;
  }
  return s;
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FileStamp, FormatsLocalTimeAndParsesOnlyRealStamps) {
  EXPECT_EQ(fileStamp(localTime(2026, 1, 31, 7, 5, 9)), "2026-01-31_07-05-09");
  const std::time_t expected = localTime(2026, 1, 31, 7, 5, 9);
  for (const char* name : {"2026-01-31_07-05-09.log", "2026-01-31_07-05-09_0001.wav", "2026-01-31_07-05-09"}) {
    EXPECT_EQ(parseFileStamp(name), expected) << name;
  }
  for (const char* name :
       {"2026-01-31_07-05-09x.log", "2026-13-01_00-00-00.log", "notes.txt", "velquarin.log.1", "2026-01-31_07-05-0",
        "2026-01-31-07-05-09", "2026-00-10_00-00-00", "2026-01-32_00-00-00", "2026-01-31_24-00-00",
        "2026-01-31_07-60-00", "2026-01-31_07-05-61", "2O26-01-31_07-05-09"}) {
    EXPECT_EQ(parseFileStamp(name), std::nullopt) << name;
  }
  // A day the month does not have is carried over by the calendar.
  EXPECT_EQ(parseFileStamp("2026-04-31_00-00-00"), localTime(2026, 5, 1, 0, 0, 0));
}

TEST(SweepOldLogs, DeletesExactlyWhatIsPastItsKeepFor) {
  struct Case {
    const char* keep;
    std::int64_t ageSeconds;
    bool deleted;
  };
  const Case cases[] = {
      {"1d", 36 * 3600, true},  // 36 h is past one day, though it is "1 day" in whole days
      {"7d", 36 * 3600, false},     {"1d", 86400, false},        {"1d", 86401, true},
      {"1d", -3600, false},  // a stamp in the future
      {"1m", -3600, false},         {"off", -3600, true},        {"off", 0, true},
      {"7d", 7 * 86400, false},     {"7d", 7 * 86400 + 1, true}, {"1m", 29 * 86400, false},
      {"1m", 30 * 86400 + 1, true}, {"bogus", 10, true},  // a keep-for that is no id is off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keep << " age " << c.ageSeconds);
    test::TempDir temp;
    LogSettings settings = keepAll("1m");
    settings.keepFor[LogKind::Metrics] = c.keep;
    const fs::path file = temp.path() / "metrics" / (fileStamp(kNow - c.ageSeconds) + ".csv");
    const fs::path neighbour = temp.path() / "diagnostics" / (fileStamp(kNow - c.ageSeconds) + ".log");
    touch(file);
    touch(neighbour);
    sweepOldLogs(temp.path(), settings, kNow);
    EXPECT_EQ(!fs::exists(file), c.deleted);
    EXPECT_EQ(fs::exists(temp.path() / "metrics"), !c.deleted) << "an emptied kind folder goes";
    EXPECT_EQ(fs::exists(neighbour), c.ageSeconds <= 30 * 86400) << "other kinds follow their own keep-for";
  }
}

TEST(SweepOldLogs, LeavesNamesWithoutStampsAndTheRotatedLog) {
  test::TempDir temp;
  const fs::path root = temp.path();
  const fs::path diagnostics = root / "diagnostics";
  const char* kept[] = {"velquarin.log.1", "notes.txt", "2026-01-31_07-05-09x.log", "2026-13-01_00-00-00.log"};
  for (const char* name : kept) {
    touch(diagnostics / name);
  }
  touch(diagnostics / (fileStamp(kNow - 10) + ".log"));
  touch(root / "words" / (fileStamp(kNow - 10) + "_0000.wav"));
  touch(root / "phrases" / fileStamp(kNow - 10) / "inside.wav");  // a stamped folder goes whole
  touch(root / "unrelated.txt");

  sweepOldLogs(root, keepAll("off"), kNow);
  for (const char* name : kept) {
    EXPECT_TRUE(fs::exists(diagnostics / name)) << name;
  }
  EXPECT_FALSE(fs::exists(diagnostics / (fileStamp(kNow - 10) + ".log")));
  EXPECT_FALSE(fs::exists(root / "words"));
  EXPECT_FALSE(fs::exists(root / "phrases"));
  EXPECT_TRUE(fs::exists(root / "unrelated.txt"));
}

TEST(SweepOldLogs, SkipsAKindFolderThatIsALinkAndARootThatIsMissing) {
  test::TempDir temp;
  const fs::path elsewhere = temp.path() / "elsewhere";
  const fs::path precious = elsewhere / (fileStamp(kNow - 100 * 86400) + ".csv");
  touch(precious);
  fs::create_directories(temp.path() / "root");
  fs::create_directory_symlink(elsewhere, temp.path() / "root" / "metrics");
  sweepOldLogs(temp.path() / "root", keepAll("off"), kNow);
  EXPECT_TRUE(fs::exists(precious));

  sweepOldLogs(temp.path() / "missing", keepAll("off"), kNow);
  EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

TEST(SweepOldLogs, PurgesTheOlderLayoutByEachKindsKeepFor) {
  test::TempDir temp;
  const fs::path root = temp.path();
  const fs::path run = root / fileStamp(kNow - 10 * 86400);
  touch(run / "velquarin.log");
  touch(run / "utterances.csv");
  touch(run / "transcripts.txt");
  touch(run / "words" / "a.wav");
  touch(run / "phrases" / "b.wav");
  touch(run / "audio" / "c.wav");
  const fs::path notARun = root / (fileStamp(kNow - 10 * 86400) + ".bak");
  touch(notARun / "velquarin.log");

  LogSettings settings;
  settings.keepFor[LogKind::Diagnostics] = "1m";
  settings.keepFor[LogKind::Metrics] = "off";
  settings.keepFor[LogKind::Transcripts] = "7d";
  settings.keepFor[LogKind::Words] = "1m";
  settings.keepFor[LogKind::Phrases] = "7d";
  sweepOldLogs(root, settings, kNow);
  EXPECT_TRUE(fs::exists(run / "velquarin.log"));
  EXPECT_FALSE(fs::exists(run / "utterances.csv"));
  EXPECT_FALSE(fs::exists(run / "transcripts.txt"));
  EXPECT_TRUE(fs::exists(run / "words" / "a.wav"));
  EXPECT_FALSE(fs::exists(run / "phrases"));
  EXPECT_FALSE(fs::exists(run / "audio"));
  EXPECT_TRUE(fs::exists(notARun / "velquarin.log"));

  sweepOldLogs(root, keepAll("off"), kNow);
  EXPECT_FALSE(fs::exists(run)) << "an emptied run folder goes";
  EXPECT_TRUE(fs::exists(notARun / "velquarin.log"));
}

TEST(LogStore, ARunWritesOnlyTheKindsThatAreOn) {
  test::TempDir temp;
  LogSettings settings;
  settings.folder = (temp.path() / "Prötokolle ünï").string();
  settings.keepFor[LogKind::Metrics] = "7d";
  settings.keepFor[LogKind::Phrases] = "1d";
  const std::time_t start = localTime(2026, 1, 31, 7, 5, 9);
  LogStore store(settings, start);
  EXPECT_FALSE(fs::exists(settings.folder)) << "building the store touches no file";

  for (std::size_t i = 0; i < kLogKindCount; ++i) {
    store.appendLine(static_cast<LogKind>(i), "row one");
    store.appendLine(static_cast<LogKind>(i), "row two");
    store.writeNumbered(static_cast<LogKind>(i), "RIFF", start + 3);
  }
  const fs::path root = settings.folder;
  EXPECT_EQ(store.runFilePath(LogKind::Metrics), root / "metrics" / "2026-01-31_07-05-09.csv");
  EXPECT_EQ(readAll(root / "metrics" / "2026-01-31_07-05-09.csv"), "row one\nrow two\n");
  EXPECT_TRUE(fs::exists(root / "phrases" / "2026-01-31_07-05-12_0000.wav"));
  EXPECT_EQ(modeOf(root / "metrics"), 0700u);
  EXPECT_EQ(modeOf(root / "metrics" / "2026-01-31_07-05-09.csv"), 0600u);
  EXPECT_EQ(modeOf(root / "phrases" / "2026-01-31_07-05-12_0000.wav"), 0600u);
  for (const char* off : {"diagnostics", "transcripts", "words"}) {
    EXPECT_FALSE(fs::exists(root / off)) << off;
  }
}

TEST(LogStore, AKindOutsideTheEnumerationIsNeverEnabled) {
  LogSettings settings;
  // What lies next to the keep-for table in memory reads as a keep-for id.
  settings.folder = "1d";
  settings.keepFor = {{"1d", "1d", "1d", "1d", "1d"}};
  const LogStore store(settings, localTime(2026, 1, 31, 7, 5, 9));
  for (const int index : {-1, static_cast<int>(kLogKindCount)}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(store.isEnabled(static_cast<LogKind>(index)));
  }
  EXPECT_TRUE(store.isEnabled(LogKind::Phrases));
}

TEST(LogStore, NumberedFilesCountOnAcrossSecondsAndAFailedFolderStaysFailed) {
  test::TempDir temp;
  LogSettings settings = keepAll("1d");
  settings.folder = temp.path().string();
  const std::time_t when = localTime(2026, 1, 31, 7, 5, 12);
  {
    LogStore store(settings, when);
    store.writeNumbered(LogKind::Phrases, "a", when);
    store.writeNumbered(LogKind::Phrases, "b", when);
    store.writeNumbered(LogKind::Phrases, "c", when + 1);
    store.writeNumbered(LogKind::Words, "w", when);
    EXPECT_EQ(readAll(temp.path() / "phrases" / "2026-01-31_07-05-12_0000.wav"), "a");
    EXPECT_EQ(readAll(temp.path() / "phrases" / "2026-01-31_07-05-12_0001.wav"), "b");
    EXPECT_EQ(readAll(temp.path() / "phrases" / "2026-01-31_07-05-13_0002.wav"), "c");
    EXPECT_TRUE(fs::exists(temp.path() / "words" / "2026-01-31_07-05-12_0000.wav"));
  }
  LogStore fresh(settings, when);
  fresh.writeNumbered(LogKind::Phrases, "again", when);
  EXPECT_EQ(readAll(temp.path() / "phrases" / "2026-01-31_07-05-12_0000.wav"), "again") << "a new store restarts at 0";

  // A file where the kind folder should be: that kind writes nothing, even once the way is clear.
  touch(temp.path() / "transcripts", "in the way");
  fresh.appendLine(LogKind::Transcripts, "lost");
  fs::remove(temp.path() / "transcripts");
  fresh.appendLine(LogKind::Transcripts, "still lost");
  EXPECT_FALSE(fs::exists(temp.path() / "transcripts"));
}

TEST(LogFolder, DefaultRootIsStoredEmptyAndOthersUnchanged) {
  test::TempDir temp;
  test::ScopedEnv env;
  env.set("HOME", temp.path().string());
  env.unset("XDG_CONFIG_HOME");
  const fs::path documents = temp.path() / "Documents";
  EXPECT_EQ(logRoot(""), documents / "Velquarin");
  EXPECT_EQ(logRoot("/var/tmp/x"), fs::path("/var/tmp/x"));
  for (const std::string& same : {(documents / "Velquarin").string(), (documents / "Velquarin/").string(),
                                  (documents / "./Velquarin//").string(), (documents / "x/../Velquarin").string()}) {
    EXPECT_EQ(storedLogFolder(same), "") << same;
  }
  for (const std::string& other :
       {(documents / "velquarin").string(), (documents / "Velquarin2").string(), std::string("/srv/logs/")}) {
    EXPECT_EQ(storedLogFolder(other), other);
  }
  EXPECT_EQ(storedLogFolder(""), "");
  EXPECT_EQ(normalizeFolder("/"), fs::path("/"));
  EXPECT_EQ(normalizeFolder("/a/b/../c/"), fs::path("/a/c"));
}

}  // namespace
}  // namespace velquarin::core
