#include "core/key_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/settings_file.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_data.h"

extern char** environ;

namespace velquarin::core {
namespace {

namespace fs = std::filesystem;
using stt::EngineKind;

using test::readAll;

using test::writeText;

std::string hex(const MasterKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : key) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Run as a child process (this test program started again with these
// variables set): wait for the start signal, then load or create the master
// key and report it. Runs before main, so no test runs in the child.
constexpr const char* kChildKeyVar = "VELQUARIN_MASTER_KEY_CHILD";
constexpr const char* kChildGoVar = "VELQUARIN_MASTER_KEY_GO";
constexpr const char* kChildOutVar = "VELQUARIN_MASTER_KEY_OUT";

[[maybe_unused]] const bool kRanAsChild = [] {
  const char* keyFile = std::getenv(kChildKeyVar);
  if (keyFile == nullptr) {
    return false;
  }
  const fs::path go = std::getenv(kChildGoVar);
  const fs::path out = std::getenv(kChildOutVar);
  for (int i = 0; i < 20000 && !fs::exists(go); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto key = loadOrCreateMasterKey(keyFile);
  if (key) {
    writeText(out.string() + ".tmp", hex(*key));
    fs::rename(out.string() + ".tmp", out);
  }
  std::_Exit(key ? 0 : 1);
}();

TEST(KeyProtection, SealedKeysOpenAndNeverShowTheKey) {
  test::TempDir temp;
  const fs::path masterFile = temp.path() / "master.key";
  const std::string key = "sk-live-0123456789 with blanks # and ünï";
  const auto sealed = protectKey(key, masterFile);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("vqk1:"));
  EXPECT_EQ(sealed->find_first_of(" \t#\n"), std::string::npos);
  EXPECT_EQ(sealed->find("0123456789"), std::string::npos);
  EXPECT_TRUE(isProtectedKey(*sealed));
  EXPECT_EQ(openProtectedKey(*sealed, masterFile), key);

  const auto again = protectKey(key, masterFile);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed) << "each seal has its own nonce";
  EXPECT_EQ(openProtectedKey(*again, masterFile), key);
  EXPECT_EQ(modeOf(masterFile), 0600u);
  EXPECT_EQ(fs::file_size(masterFile), kMasterKeyBytes);
}

TEST(KeyProtection, DamagedOrForeignValuesDoNotOpen) {
  test::TempDir temp;
  const fs::path masterFile = temp.path() / "master.key";
  const std::string sealed = *protectKey("the-key", masterFile);
  std::string flipped = sealed;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      flipped,     sealed.substr(0, sealed.size() - 4), "vqk1:",   "vqk1:!!!!",
      "vqk1:AAAA", "vqk2:" + sealed.substr(5),          "the-key",
  };
  for (const std::string& value : cases) {
    EXPECT_EQ(openProtectedKey(value, masterFile), std::nullopt) << value;
  }
  // Sealed under another user's (another file's) master key.
  EXPECT_EQ(openProtectedKey(sealed, temp.path() / "other.key"), std::nullopt);
  ASSERT_TRUE(protectKey("x", temp.path() / "other.key"));
  EXPECT_EQ(openProtectedKey(sealed, temp.path() / "other.key"), std::nullopt);
}

TEST(KeyProtection, MasterKeyIsCreatedOnceAndADamagedOneIsNotReplaced) {
  test::TempDir temp;
  const fs::path masterFile = temp.path() / "master.key";
  EXPECT_EQ(loadMasterKey(masterFile), std::nullopt) << "reading never creates one";
  EXPECT_FALSE(fs::exists(masterFile));
  const auto first = loadOrCreateMasterKey(masterFile);
  ASSERT_TRUE(first);
  const std::string bytes = readAll(masterFile);
  struct stat before {};
  ::stat(masterFile.c_str(), &before);
  EXPECT_EQ(loadOrCreateMasterKey(masterFile), first);
  struct stat after {};
  ::stat(masterFile.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(readAll(masterFile), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";

  writeText(masterFile, "short");
  std::string why;
  EXPECT_EQ(loadOrCreateMasterKey(masterFile, &why), std::nullopt);
  EXPECT_NE(why.find("damaged"), std::string::npos) << why;
  EXPECT_EQ(readAll(masterFile), "short");
}

TEST(KeyProtection, TwoProcessesStartingTogetherShareOneKey) {
  test::TempDir temp;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const fs::path folder = temp.path() / ("round" + std::to_string(round));
    fs::create_directories(folder / "app");
    const fs::path keyFile = folder / "app" / "master.key";
    const fs::path go = folder / "go";
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
      }
      env.push_back(std::string(kChildKeyVar) + "=" + keyFile.string());
      env.push_back(std::string(kChildGoVar) + "=" + go.string());
      env.push_back(std::string(kChildOutVar) + "=" + (folder / ("out" + std::to_string(i))).string());
      std::vector<char*> envp;
      for (auto& e : env) {
        envp.push_back(e.data());
      }
      envp.push_back(nullptr);
      char program[] = "/proc/self/exe";
      char* argv[] = {program, nullptr};
      children[i] = ::fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        ::execve(program, argv, envp.data());
        std::_Exit(127);
      }
    }
    writeText(go, "");
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string a = readAll(folder / "out0");
    const std::string b = readAll(folder / "out1");
    const auto onDisk = loadMasterKey(keyFile);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, hex(*onDisk));
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "app"), fs::directory_iterator()), 1);
  }
}

// The keys as the settings file holds them.
class ProtectedSettingsKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (temp_.path() / "home").string());
    env_.set("XDG_DATA_HOME", (temp_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (temp_.path() / "config").string());
    file_ = temp_.path() / "settings.txt";
  }

  test::TempDir temp_;
  test::ScopedEnv env_;
  test::LogCapture log_;
  fs::path file_;
};

TEST_F(ProtectedSettingsKeys, KeysRoundTripSealedUnderTheUsersMasterKey) {
  Settings s;
  s.rewrite.apiKey = "sk-or-v1-rewrite-secret";
  s.engines[EngineKind::deepgram].apiKey = "dg-secret-0042";
  ASSERT_TRUE(saveSettings(file_, s));
  const std::string text = readAll(file_);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("\ndeepgram.apiKey = vqk1:"), std::string::npos);
  EXPECT_NE(text.find("\nopenAi.apiKey =    # your own key"), std::string::npos) << "an empty key stays empty";
  EXPECT_TRUE(fs::exists(temp_.path() / "data" / "Velquarin" / "master.key"));
  EXPECT_EQ(modeOf(masterKeyPath()), 0600u);
  const Settings back = loadSettings(file_);
  EXPECT_EQ(back.rewrite.apiKey, "sk-or-v1-rewrite-secret");
  EXPECT_EQ(back.engines[EngineKind::deepgram].apiKey, "dg-secret-0042");
  EXPECT_EQ(log_.count({"WARN"}), 0u);
}

TEST_F(ProtectedSettingsKeys, AHandTypedPlainKeyIsReadAndSealedOnTheNextWrite) {
  writeText(file_, "groq.apiKey = gsk_typed_by_hand   # pasted\nrewrite.apiKey = or-typed\n");
  const Settings s = loadSettings(file_);
  EXPECT_EQ(s.engines[EngineKind::groq].apiKey, "gsk_typed_by_hand");
  EXPECT_EQ(s.rewrite.apiKey, "or-typed");
  ASSERT_TRUE(saveSettings(file_, s));
  const std::string text = readAll(file_);
  EXPECT_EQ(text.find("gsk_typed"), std::string::npos);
  EXPECT_EQ(text.find("or-typed"), std::string::npos);
  EXPECT_EQ(loadSettings(file_).engines[EngineKind::groq].apiKey, "gsk_typed_by_hand");
}

TEST_F(ProtectedSettingsKeys, ADamagedValueReadsAsAnEmptyKeyWithOneWarning) {
  Settings s;
  s.engines[EngineKind::azure].apiKey = "azure-secret";
  s.rewrite.apiKey = "rewrite-secret";
  ASSERT_TRUE(saveSettings(file_, s));
  std::string text = readAll(file_);
  const auto at = text.find("azure.apiKey = vqk1:") + std::string("azure.apiKey = vqk1:").size();
  const std::string damagedValue = text.substr(at - 5, text.find(' ', at) - (at - 5));
  text[at + 3] = text[at + 3] == 'A' ? 'B' : 'A';
  writeText(file_, text);

  const Settings back = loadSettings(file_);
  EXPECT_EQ(back.engines[EngineKind::azure].apiKey, "");
  EXPECT_EQ(back.rewrite.apiKey, "rewrite-secret");
  EXPECT_EQ(log_.count({"WARN"}), 1u);
  EXPECT_EQ(log_.count({"WARN", "settings:", "setting=azure.apiKey"}), 1u);
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find("vqk1"), std::string::npos) << line;
    EXPECT_EQ(line.find(damagedValue.substr(5, 12)), std::string::npos) << line;
  }

  // A master key that is gone (say, the file came from another machine).
  log_.clear();
  fs::remove(masterKeyPath());
  const Settings orphan = loadSettings(file_);
  EXPECT_EQ(orphan.rewrite.apiKey, "");
  EXPECT_EQ(log_.count({"WARN", "setting=rewrite.apiKey"}), 1u);
  EXPECT_FALSE(fs::exists(masterKeyPath())) << "reading never makes a new master key";
}

TEST_F(ProtectedSettingsKeys, AKeyThatCannotBeSealedFailsTheSaveAndLeavesTheFileAsItWas) {
  ASSERT_TRUE(saveSettings(file_, Settings{}));
  const std::string before = readAll(file_);
  Settings s;
  s.engines[EngineKind::speechmatics].apiKey = "sm-secret-key";
  s.rewrite.apiKey = "or-secret-key";
  s.engine = "speechmatics";
  const fs::path unusable = temp_.path() / "no-such-folder" / "master.key";
  EXPECT_FALSE(saveSettings(file_, s, unusable));
  EXPECT_EQ(readAll(file_), before) << "nothing is replaced, so no key is lost and none is in the clear";
  EXPECT_EQ(log_.count({"WARN"}), 2u);
  EXPECT_EQ(log_.count({"WARN", "settings:", "setting=speechmatics.apiKey"}), 1u);
  EXPECT_EQ(log_.count({"WARN", "settings:", "setting=rewrite.apiKey"}), 1u);
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(unusable));
}

// The master key damaged after the keys were saved (cut short by a full disk,
// say): the keys cannot be opened, but the file keeps them until the master
// key is repaired.
TEST_F(ProtectedSettingsKeys, ADamagedMasterKeyLosesNoKey) {
  Settings s;
  s.rewrite.apiKey = "sk-or-v1-rewrite-secret";
  s.engines[EngineKind::deepgram].apiKey = "dg-secret-0042";
  ASSERT_TRUE(saveSettings(file_, s));
  const fs::path masterKey = masterKeyPath();
  const std::string goodKey = readAll(masterKey);
  const auto sealedLine = [&](const std::string& setting) {
    const std::string text = readAll(file_);
    const auto at = text.find("\n" + setting + " = ");
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  const std::string rewriteLine = sealedLine("rewrite.apiKey");
  const std::string deepgramLine = sealedLine("deepgram.apiKey");
  ASSERT_NE(rewriteLine.find("vqk1:"), std::string::npos);

  fs::resize_file(masterKey, 31);
  // The start: read, then the rewrite of the whole file, then a later save.
  Settings started = loadSettings(file_);
  EXPECT_EQ(started.rewrite.apiKey, "");
  EXPECT_EQ(started.engines[EngineKind::deepgram].apiKey, "");
  EXPECT_EQ(log_.count({"WARN", "cannot be opened"}), 2u);
  ASSERT_TRUE(saveSettings(file_, started));
  started.engine = "deepgram";
  ASSERT_TRUE(saveSettings(file_, started));
  EXPECT_EQ(sealedLine("rewrite.apiKey"), rewriteLine);
  EXPECT_EQ(sealedLine("deepgram.apiKey"), deepgramLine);
  EXPECT_EQ(fs::file_size(masterKey), 31u) << "the damaged master key is never replaced";

  // A key entered meanwhile cannot be protected: the save says so.
  Settings entered = started;
  entered.engines[EngineKind::groq].apiKey = "gsk-new-secret";
  EXPECT_FALSE(saveSettings(file_, entered));
  EXPECT_EQ(log_.count({"WARN", "not saved", "setting=groq.apiKey"}), 1u);
  EXPECT_EQ(sealedLine("deepgram.apiKey"), deepgramLine);

  writeText(masterKey, goodKey);
  const Settings repaired = loadSettings(file_);
  EXPECT_EQ(repaired.rewrite.apiKey, "sk-or-v1-rewrite-secret");
  EXPECT_EQ(repaired.engines[EngineKind::deepgram].apiKey, "dg-secret-0042");
  EXPECT_EQ(repaired.engine, "deepgram");
}

// A value that does not open under this user's master key (a file copied
// from another machine) stays until the user enters a new key; once that is
// saved, clearing the key clears it for good.
TEST_F(ProtectedSettingsKeys, AnUnopenedValueStaysUntilANewKeyIsSaved) {
  const std::string foreign = "vqk1:" + std::string(40, 'A');
  writeText(file_, "azure.apiKey = " + foreign + "\n");
  Settings s = loadSettings(file_);
  EXPECT_EQ(s.engines[EngineKind::azure].apiKey, "");
  ASSERT_TRUE(saveSettings(file_, s));
  EXPECT_NE(readAll(file_).find("\nazure.apiKey = " + foreign + "   #"), std::string::npos);

  s.engines[EngineKind::azure].apiKey = "azure-new-secret";
  ASSERT_TRUE(saveSettings(file_, s));
  EXPECT_EQ(readAll(file_).find(foreign), std::string::npos);
  s.engines[EngineKind::azure].apiKey.clear();
  ASSERT_TRUE(saveSettings(file_, s));
  EXPECT_NE(readAll(file_).find("\nazure.apiKey =    # your own key"), std::string::npos);
  EXPECT_EQ(loadSettings(file_).engines[EngineKind::azure].apiKey, "");
}

// The unopened values belong to the record that was read, not to the file's
// path: a copy of the record carries them wherever it is saved, a record that
// was never read carries none, and the application's copies of one record
// agree on when a new key replaced one.
TEST_F(ProtectedSettingsKeys, AnUnopenedValueTravelsWithTheRecordItWasReadInto) {
  const std::string foreign = "vqk1:" + std::string(40, 'B');
  const std::string comment = "   # your own key with this provider; empty = this engine is not configured";
  const auto azureLine = [](const fs::path& file) {
    const std::string text = readAll(file);
    const auto at = text.find("\nazure.apiKey = ");
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  writeText(file_, "azure.apiKey = " + foreign + "\n");
  const Settings read = loadSettings(file_);

  const fs::path elsewhere = temp_.path() / "elsewhere.txt";
  ASSERT_TRUE(saveSettings(elsewhere, read));
  EXPECT_EQ(azureLine(elsewhere), "azure.apiKey = " + foreign + comment);

  ASSERT_TRUE(saveSettings(file_, Settings{}));
  EXPECT_EQ(azureLine(file_), "azure.apiKey = " + comment) << "a record that was never read carries no key";

  // As the application does: each save is of a fresh copy of its own record.
  const Settings kept = read;
  Settings withNewKey = kept;
  withNewKey.engines[EngineKind::azure].apiKey = "azure-new-secret";
  ASSERT_TRUE(saveSettings(file_, withNewKey));
  const Settings cleared = kept;
  ASSERT_TRUE(saveSettings(file_, cleared));
  EXPECT_EQ(azureLine(file_), "azure.apiKey = " + comment);
  ASSERT_TRUE(saveSettings(elsewhere, read));
  EXPECT_EQ(azureLine(elsewhere), "azure.apiKey = " + comment) << "the copies share what the new key replaced";
}

}  // namespace
}  // namespace velquarin::core
