/*
 * Tests where the user's folders resolve under HOME and the XDG variables, and that folders and
 * files made by the private-file helpers get 0700 and 0600 whatever the umask. It checks that an
 * atomic replacement leaves the old file whole on failure, follows links, and that leftover
 * temporary files are swept. It also covers the autostart entry and the quoting of its Exec line,
 * the last checked by launching through GLib. The fixture points HOME at a temporary folder and
 * clears the XDG variables, and ScopedEnv restores them after each test.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/private_files.h"
#include "support/file_size_limit.h"
#include "core/user_folders.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::core {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits plus setuid, setgid and sticky (07777) and drops the file-type bits. A
// failed stat records a failure and returns 0 from the zeroed struct.
unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

using test::readAll;

using test::writeText;

// Every folder of the user moved into a temporary home.
class UserFolders : public ::testing::Test {
 protected:
  // Both XDG variables are unset so each test starts from the HOME defaults and sets only what it
  // needs.
  void SetUp() override {
    home_ = temp_.path() / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.unset("XDG_DATA_HOME");
    env_.unset("XDG_CONFIG_HOME");
  }

  // Members are destroyed in reverse order, so env_ restores the environment before temp_ removes
  // the folder.
  test::TempDir temp_;
  test::ScopedEnv env_;
  fs::path home_;
};

// Asking for the path creates the folder; missing ancestors are also made 0700. settingsPath only
// names the file and does not create it.
TEST_F(UserFolders, AppDataFollowsXdgDataHomeAndIsCreatedPrivate) {
  const fs::path data = temp_.path() / "data" / "deeper";
  env_.set("XDG_DATA_HOME", data.string());
  EXPECT_EQ(appDataDir(), data / "Velquarin");
  EXPECT_EQ(modeOf(data / "Velquarin"), 0700u);
  EXPECT_EQ(modeOf(data), 0700u) << "missing ancestors are made private too";
  EXPECT_EQ(modelsDir(), data / "Velquarin" / "models");
  EXPECT_EQ(modeOf(data / "Velquarin" / "models"), 0700u);
  EXPECT_EQ(settingsPath(), data / "Velquarin" / "settings.txt");
  EXPECT_FALSE(fs::exists(settingsPath()));
}

// A relative XDG value is treated as unset, and the HOME-based default is used instead.
TEST_F(UserFolders, DefaultsUnderHomeAndRelativeXdgValuesAreIgnored) {
  EXPECT_EQ(appDataDir(), home_ / ".local/share/Velquarin");
  env_.set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(appDataDir(), home_ / ".local/share/Velquarin");
  env_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(autostartEntryPath(), home_ / ".config/autostart/velquarin.desktop");
  EXPECT_EQ(documentsDir(), home_ / "Documents");
}

TEST_F(UserFolders, DocumentsFromUserDirsFile) {
  const fs::path config = temp_.path() / "config";
  fs::create_directories(config);
  env_.set("XDG_CONFIG_HOME", config.string());
  struct Case {
    const char* file;
    fs::path expected;
  };
  // "$HOME" is expanded, comment lines are skipped and \" unescapes to a quote. A relative value
  // or a missing key gives ~/Documents, and when the key repeats, the last value wins.
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente ünï\"\n", home_ / "Dokumente ünï"},
      {"# comment\nXDG_DOCUMENTS_DIR=\"/srv/papers\"\n", "/srv/papers"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a \\\"q\\\"\"\n", home_ / "a \"q\""},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", home_ / "Documents"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", home_ / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n", "/second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeText(config / "user-dirs.dirs", c.file);
    EXPECT_EQ(documentsDir(), c.expected);
  }
  // Once the file is gone the default returns, yet resolving it must not create the folder.
  fs::remove(config / "user-dirs.dirs");
  EXPECT_EQ(documentsDir(), home_ / "Documents");
  EXPECT_FALSE(fs::exists(home_ / "Documents")) << "Documents is never created";
}

// umask(0) would leave new folders 0777 and files 0666 unless the helpers set their modes
// themselves, so 0700 and 0600 here come from the code, not the umask.
TEST(PrivateFiles, FoldersAre0700WhateverTheUmaskAndFilesAre0600) {
  test::TempDir temp;
  const mode_t old = ::umask(0);
  const fs::path nested = temp.path() / "a" / "b" / "c";
  std::error_code error;
  EXPECT_TRUE(createPrivateDirectories(nested, error)) << error.message();
  EXPECT_TRUE(createPrivateDirectories(nested, error)) << "an existing folder is success";
  EXPECT_EQ(modeOf(temp.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);

  EXPECT_TRUE(writePrivateFile(nested / "f", "one"));
  EXPECT_EQ(modeOf(nested / "f"), 0600u);
  EXPECT_TRUE(replaceFileAtomically(nested / "g", "two"));
  EXPECT_EQ(modeOf(nested / "g"), 0600u);
  ::umask(old);

  // A file in the way is an error, not a folder.
  EXPECT_FALSE(createPrivateDirectories(nested / "f" / "x", error));
  // A regular file in the middle of the path makes creation fail and sets the error code.
  EXPECT_TRUE(error);
}

// Sorted, because directory_iterator gives no order.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivateFiles, AtomicReplaceLeavesTheOldFileWholeWhenTheWriteFails) {
  test::TempDir temp;
  const fs::path file = temp.path() / "settings.txt";
  ASSERT_TRUE(replaceFileAtomically(file, "first\n"));
  const std::string old = "second\n" + std::string(300, 'o') + "\n";
  ASSERT_TRUE(replaceFileAtomically(file, old));
  EXPECT_EQ(readAll(file), old);

  // Nothing fits, and a limit that lets the write begin and fails it part-way.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{100}}) {
    SCOPED_TRACE(limit);
    bool ok = true;
    {
      // The inner block ends `full` before the file is read back and the folder is listed.
      test::FileSizeLimit full(limit);
      ok = replaceFileAtomically(file, "third\n" + std::string(5000, 't'));
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(readAll(file), old);
    EXPECT_EQ(entriesOf(temp.path()), std::vector<std::string>{"settings.txt"}) << "no temporary file is left";
  }

  // The one write helper stops at the first real error and says so.
  bool wrote = true;
  {
    test::FileSizeLimit full(100);
    wrote = writePrivateFile(temp.path() / "cut", std::string(1000, 'c'));
  }
  EXPECT_FALSE(wrote);
  // writePrivateFile writes in place, so on failure it returns false and leaves the first 100
  // bytes behind.
  EXPECT_EQ(fs::file_size(temp.path() / "cut"), 100u);
}

// Chain: link → hop (absolute) → velquarin/settings.txt (relative to hop's folder). The
// replacement must resolve the whole chain, write the final target with mode 0600, keep both links
// and leave no temporary file beside the target.
TEST(PrivateFiles, AReplacedLinkKeepsPointingAtItsReplacedTarget) {
  test::TempDir temp;
  fs::create_directories(temp.path() / "dotfiles" / "velquarin");
  const fs::path target = temp.path() / "dotfiles" / "velquarin" / "settings.txt";
  writeText(target, "old\n");
  const fs::path hop = temp.path() / "dotfiles" / "current.txt";
  fs::create_symlink("velquarin/settings.txt", hop);  // relative, from the link's own folder
  const fs::path link = temp.path() / "settings.txt";
  fs::create_symlink(hop, link);

  ASSERT_TRUE(replaceFileAtomically(link, "new\n"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(hop));
  EXPECT_EQ(readAll(target), "new\n");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(entriesOf(target.parent_path()), std::vector<std::string>{"settings.txt"});
}

// Only regular files named as a dot, the file name, a dot and six characters are removed. A longer
// suffix, no leading dot, another file's name, no suffix, or a folder are all kept.
TEST(PrivateFiles, StaleTemporaryFilesOfAReplacementAreRemoved) {
  test::TempDir temp;
  const fs::path file = temp.path() / "settings.txt";
  writeText(file, "kept\n");
  for (const char* name : {".settings.txt.Ab12Cd", ".settings.txt.zzzzzz", ".settings.txt.long-name",
                           "settings.txt.bad", ".other.txt.Ab12Cd", ".settings.txt"}) {
    writeText(temp.path() / name, "x");
  }
  fs::create_directory(temp.path() / ".settings.txt.folder");
  removeStaleReplacements(file);
  EXPECT_EQ(entriesOf(temp.path()),
            (std::vector<std::string>{".other.txt.Ab12Cd", ".settings.txt", ".settings.txt.folder",
                                      ".settings.txt.long-name", "settings.txt", "settings.txt.bad"}));
  EXPECT_EQ(readAll(file), "kept\n");
}

// Switching on creates the autostart folder as 0700 and writes an entry whose Exec is the quoted
// target of /proc/self/exe. Switching off deletes the entry and succeeds even when it is already
// gone.
TEST_F(UserFolders, AutostartOnCreatesTheMissingFolderAndOffRemovesTheEntry) {
  const fs::path config = temp_.path() / "cfg";
  env_.set("XDG_CONFIG_HOME", config.string());
  const fs::path entry = config / "autostart" / "velquarin.desktop";

  EXPECT_FALSE(isAutostartEnabled());
  EXPECT_TRUE(setAutostart(false)) << "switching off when nothing exists succeeds";

  ASSERT_TRUE(setAutostart(true));
  EXPECT_TRUE(isAutostartEnabled());
  EXPECT_EQ(modeOf(config / "autostart"), 0700u);
  const std::string text = readAll(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=" + autostartCommand() + "\n"), std::string::npos) << text;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(autostartCommand(), desktopExecQuote(self));

  ASSERT_TRUE(setAutostart(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(isAutostartEnabled());
  EXPECT_TRUE(setAutostart(false));
}

TEST_F(UserFolders, AutostartEntryThatIsEmptyHiddenOrSwitchedOffCountsAsOff) {
  const fs::path config = temp_.path() / "cfg";
  env_.set("XDG_CONFIG_HOME", config.string());
  fs::create_directories(config / "autostart");
  const fs::path entry = config / "autostart" / "velquarin.desktop";
  struct Case {
    const char* text;
    bool on;
  };
  // Empty, Hidden=true or X-GNOME-Autostart-enabled=false (spaces around "=" allowed) count as
  // off. The Exec value is not checked, and keys in a later group such as a desktop action are
  // ignored.
  const Case cases[] = {
      {"", false},
      {"[Desktop Entry]\nExec=velquarin\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=velquarin\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=velquarin\nX-GNOME-Autostart-enabled = false\n", false},
      {"[Desktop Entry]\nExec=anything\n", true},
      {"[Desktop Entry]\nExec=velquarin\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=velquarin\n[Desktop Action quit]\nHidden=true\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeText(entry, c.text);
    EXPECT_EQ(isAutostartEnabled(), c.on);
  }
  // Switching on rewrites an existing entry that had been switched off, rather than keeping it.
  writeText(entry, "[Desktop Entry]\nExec=velquarin\nX-GNOME-Autostart-enabled=false\n");
  ASSERT_TRUE(setAutostart(true));
  EXPECT_TRUE(isAutostartEnabled()) << "switching on again rewrites the entry the desktop switched off";
}

// Run as a child (this test program, copied and started again): replace its
// own executable file as an upgrade would, then switch autostart on.
constexpr const char* kReplacedExeVar = "VELQUARIN_AUTOSTART_REPLACED_EXE";

// Runs during static initialisation, before the test runner starts. When the variable is set, this
// process is the child: it replaces its own executable, switches autostart on and leaves through
// _Exit with the result, running no tests. Otherwise it returns false and the tests run as usual.
[[maybe_unused]] const bool kRanAsReplacedExe = [] {
  const char* self = std::getenv(kReplacedExeVar);
  if (self == nullptr) {
    return false;
  }
  const std::string next = std::string(self) + ".new";
  writeText(next, "the upgraded program");
  // Renaming over the running file unlinks the image in use, so on Linux /proc/self/exe then ends
  // in " (deleted)", which the entry must not contain.
  fs::rename(next, self);
  std::_Exit(setAutostart(true) ? 0 : 1);
}();

TEST_F(UserFolders, AutostartNamesTheExecutableReplacedWhileRunningWithoutDeletedMark) {
  const fs::path config = temp_.path() / "cfg";
  const fs::path exe = temp_.path() / "bin dir" / "velquarin";
  fs::create_directories(exe.parent_path());
  // The copy sits under a folder with a space in its name, and owner_all makes it executable.
  fs::copy_file("/proc/self/exe", exe);
  fs::permissions(exe, fs::perms::owner_all);
  // The child gets only these three variables, so its folders come from the temporary home and
  // config.
  const std::string variables[] = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + config.string(),
                                   std::string(kReplacedExeVar) + "=" + exe.string()};
  std::vector<char*> envp;
  for (const auto& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  std::string program = exe.string();
  char* argv[] = {program.data(), nullptr};
  // fork then execve with the child's own environment; 127 signals that exec itself failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(program.c_str(), argv, envp.data());
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means setAutostart succeeded inside the child.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = readAll(config / "autostart" / "velquarin.desktop");
  EXPECT_NE(text.find("\nExec=" + desktopExecQuote(exe.string()) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("(deleted)"), std::string::npos) << text;
}

// The whole path goes in double quotes. A quote, "$" or backtick gets two backslashes before it, a
// backslash becomes four, and "%" is doubled. Non-ASCII text passes unchanged.
TEST(DesktopExecQuote, EscapesByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/velquarin", "\"/usr/bin/velquarin\""},
      {"/home/a b/velquarin", "\"/home/a b/velquarin\""},
      {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},
      {"/x/$HOME", "\"/x/\\\\$HOME\""},
      {"/x/`id`", "\"/x/\\\\`id\\\\`\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
      {"/x/100%", "\"/x/100%%\""},
      {"/x/ünï", "\"/x/ünï\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktopExecQuote(c.path), c.exec);
  }
}

// The entry as the desktop itself reads and launches it (GLib's desktop-entry
// code): the program at an awkward path runs, as one argument, unchanged.
// (No "%" here: GLib looks for the program before it expands "%%".)
TEST(DesktopExecQuote, GlibLaunchesTheExactPath) {
  // The folder name holds each character the quoting must escape, except "%".
  test::TempDir temp;
  const fs::path folder = temp.path() / "odd $HOME \"q\" `b` back\\slash ünï";
  fs::create_directories(folder);
  const fs::path program = folder / "velquarin run";
  const fs::path out = temp.path() / "ran.txt";
  // The script writes "$0|$#" to a temporary file and then moves it, so once `out` exists its
  // content is complete.
  writeText(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + out.string() + ".tmp' && mv '" + out.string() +
                         ".tmp' '" + out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  const fs::path desktop = temp.path() / "probe.desktop";
  writeText(desktop,
            "[Desktop Entry]\nType=Application\nName=probe\nExec=" + desktopExecQuote(program.string()) + "\n");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop.c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  // Launching with no files and no context means the program should receive no arguments.
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  // The launch runs asynchronously; this waits up to 500 × 10 ms = 5 s for the output.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The program must see its exact path as $0 and 0 arguments, so the quoted Exec was not split or
  // altered.
  EXPECT_EQ(readAll(out), program.string() + "|0");
}

}  // namespace
}  // namespace velquarin::core
