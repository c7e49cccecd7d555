#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/private_files.h"
#include "core/user_folders.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::core {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every folder of the user moved into a temporary home.
class UserFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.path() / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.unset("XDG_DATA_HOME");
    env_.unset("XDG_CONFIG_HOME");
  }

  test::TempDir temp_;
  test::ScopedEnv env_;
  fs::path home_;
};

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
  fs::remove(config / "user-dirs.dirs");
  EXPECT_EQ(documentsDir(), home_ / "Documents");
  EXPECT_FALSE(fs::exists(home_ / "Documents")) << "Documents is never created";
}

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
  EXPECT_TRUE(error);
}

TEST(PrivateFiles, AtomicReplaceLeavesTheOldFileWhenItFails) {
  test::TempDir temp;
  const fs::path file = temp.path() / "settings.txt";
  ASSERT_TRUE(replaceFileAtomically(file, "first\n"));
  ASSERT_TRUE(replaceFileAtomically(file, "second\n"));
  EXPECT_EQ(readAll(file), "second\n");

  // A folder that refuses new files: the write fails and the old text stays whole.
  ::chmod(temp.path().c_str(), 0500);
  const bool ok = replaceFileAtomically(file, "third\n");
  ::chmod(temp.path().c_str(), 0700);
  if (::geteuid() != 0) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(readAll(file), "second\n");
  }
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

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

TEST_F(UserFolders, AutostartEntryThatIsEmptyOrHiddenCountsAsOff) {
  const fs::path config = temp_.path() / "cfg";
  env_.set("XDG_CONFIG_HOME", config.string());
  fs::create_directories(config / "autostart");
  const fs::path entry = config / "autostart" / "velquarin.desktop";
  writeText(entry, "");
  EXPECT_FALSE(isAutostartEnabled());
  writeText(entry, "[Desktop Entry]\nExec=velquarin\nHidden=true\n");
  EXPECT_FALSE(isAutostartEnabled());
  writeText(entry, "[Desktop Entry]\nExec=anything\n");
  EXPECT_TRUE(isAutostartEnabled());
}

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
  test::TempDir temp;
  const fs::path folder = temp.path() / "odd $HOME \"q\" `b` back\\slash ünï";
  fs::create_directories(folder);
  const fs::path program = folder / "velquarin run";
  const fs::path out = temp.path() / "ran.txt";
  writeText(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + out.string() + ".tmp' && mv '" +
                         out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  const fs::path desktop = temp.path() / "probe.desktop";
  writeText(desktop, "[Desktop Entry]\nType=Application\nName=probe\nExec=" + desktopExecQuote(program.string()) +
                         "\n");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop.c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error ? error->message : "");
  for (int i = 0; i < 500 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readAll(out), program.string() + "|0");
}

}  // namespace
}  // namespace velquarin::core
