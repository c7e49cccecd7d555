// The files read at start-up, each replaced by a named pipe, a link to
// /dev/zero or a sparse 1 GiB file: every reader returns at once, on what it
// does without the file, and says why in the log; nothing is copied aside.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/key_protection.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "core/user_folders.h"
#include "support/bounded_run.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::core {
namespace {

namespace fs = std::filesystem;

// Far above what a refusal takes, far below a read of the sparse file
// (seconds) or of /dev/zero (until memory runs out), and for ever for the pipe.
constexpr auto kTimeLimit = std::chrono::seconds(5);
constexpr std::size_t kMemoryLimit = std::size_t{64} << 20;

struct Reader {
  const char* name;
  fs::path (*file)(const fs::path& root);
  // Reads the file as the program does; returns what came of it.
  std::function<std::string(const fs::path& root)> read;
  const char* outcome;  // what the reader returns without the file
  const char* message;  // what the log says
};

TEST(StartupReaders, RefuseAPipeADeviceAndAHugeFileAtOnceWithTheReason) {
  const Reader readers[] = {
      {"settings.txt", [](const fs::path& root) { return root / "settings.txt"; },
       [](const fs::path& root) {
         const Settings s = loadSettings(root / "settings.txt", root / "master.key");
         return "engine=" + s.engine;
       },
       "engine=whisperCpp", "settings file not read \u2014 starting on the defaults"},
      {"autostart entry", [](const fs::path& root) { return root / "config" / "autostart" / "velquarin.desktop"; },
       [](const fs::path&) { return std::string(isAutostartEnabled() ? "on" : "off"); }, "off", "file not read"},
      {"user-dirs.dirs", [](const fs::path& root) { return root / "config" / "user-dirs.dirs"; },
       [](const fs::path& root) {
         return std::string(documentsDir() == root / "home" / "Documents" ? "default" : documentsDir().string());
       },
       "default", "file not read"},
      {"master.key", [](const fs::path& root) { return root / "master.key"; },
       [](const fs::path& root) {
         std::string why;
         const bool loaded = loadOrCreateMasterKey(root / "master.key", &why).has_value();
         logWarn("test", "master key", logField("why", why));
         return std::string(loaded ? "loaded" : "none");
       },
       "none", "master key"},
  };
  for (const Reader& reader : readers) {
    for (const test::Unbounded shape : test::kUnboundedShapes) {
      SCOPED_TRACE(std::string(reader.name) + " as a " + test::shapeName(shape));
      test::TempDir temp;
      const fs::path root = temp.path();
      fs::create_directories(root / "home");
      fs::create_directories(root / "config" / "autostart");
      test::ScopedEnv env;
      env.set("HOME", (root / "home").string());
      env.set("XDG_CONFIG_HOME", (root / "config").string());
      env.set("XDG_DATA_HOME", (root / "data").string());
      const fs::path file = reader.file(root);
      test::makeUnboundedFile(file, shape);

      const test::BoundedRun run = test::runBounded(
          [&] {
            test::LogCapture log;
            std::string text = reader.read(root) + "\n";
            for (const std::string& line : log.lines()) text += line;
            return text;
          },
          kTimeLimit, kMemoryLimit);
      ASSERT_TRUE(run.finished) << run.why;
      EXPECT_TRUE(run.text.starts_with(std::string(reader.outcome) + "\n")) << run.text;
      EXPECT_NE(run.text.find(reader.message), std::string::npos) << run.text;
      EXPECT_NE(run.text.find(test::refusalOf(shape)), std::string::npos) << run.text;
      EXPECT_NE(run.text.find(file.string()), std::string::npos) << "the reason names the file: " << run.text;
      EXPECT_FALSE(fs::exists(root / "settings.txt.bad")) << "nothing is copied aside";
      EXPECT_TRUE(fs::symlink_status(file).type() != fs::file_type::regular || shape == test::Unbounded::sparseGiB)
          << "the file is left as it was";
    }
  }
}

}  // namespace
}  // namespace velquarin::core
