/*
 * Makes two certificate authorities, one the tests trust and one they do not, plus host
 * certificates signed by either, by running the openssl command, and keeps them all in one
 * process-wide store. Every public call locks the store's mutex and creates both authorities in a
 * fresh temporary folder if they do not exist yet. A host certificate is made once per (names,
 * issuer) pair, and later calls return the cached file paths. The folder and its files last until
 * the static store is destroyed at exit.
 */
#include "support/test_certificates.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include "support/test_data.h"

namespace velquarin::test {
namespace {

// Shared state, guarded by mutex. dir stays null until ensureAuthorities succeeds, and next
// numbers the host-N file stems so each new certificate gets its own files.
struct CertificateStore {
  std::mutex mutex;
  std::unique_ptr<TempDir> dir;
  bool authoritiesMade = false;
  // Keyed by the name list in its exact order plus the issuer, so {"a","b"} and {"b","a"} produce
  // two separate certificates.
  std::map<std::pair<std::vector<std::string>, Issuer>, CertificateFiles> hosts;
  int next = 0;
};

CertificateStore& store() {
  static CertificateStore instance;  // removes its folder at exit
  return instance;
}

// Output is discarded, so when a command fails the exception carries only the command line, not
// openssl's error text.
void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command);
  }
}

// Names are pasted into single-quoted shell arguments and the extension file, so only letters,
// digits, '.', '-', '*' and '_' pass. An empty name is rejected too.
void checkName(const std::string& name) {
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '*' || c == '_';
  });
  if (!ok) throw std::invalid_argument("bad certificate host name: " + name);
}

// A new P-256 EC key, written unencrypted (-nodes) so the fake servers can load it without a
// passphrase.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// Writes a self-signed certificate (<stem>.pem) and its key (<stem>.key) into dir. It is valid for
// three days and marked as a critical CA:TRUE authority that may sign certificates and CRLs.
void makeAuthority(const std::filesystem::path& dir, const std::string& stem, const std::string& commonName) {
  const auto base = (dir / stem).string();
  run("openssl req -x509 " + std::string(kNewKey) + " -keyout " + base + ".key -out " + base +
      ".pem -days 3 -subj '/CN=" + commonName +
      "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

// Caller must hold s.mutex. authoritiesMade is set only after both commands succeed, so if one
// throws, the next call starts over in a new folder.
void ensureAuthorities(CertificateStore& s) {
  if (s.authoritiesMade) return;
  s.dir = std::make_unique<TempDir>();
  makeAuthority(s.dir->path(), "test-ca", "Velquarin Test CA");
  makeAuthority(s.dir->path(), "untrusted-ca", "Velquarin Untrusted CA");
  s.authoritiesMade = true;
}

}  // namespace

std::filesystem::path testCaFile() {
  auto& s = store();
  std::lock_guard lock(s.mutex);
  ensureAuthorities(s);
  return s.dir->path() / "test-ca.pem";
}

// All names are checked before the lock is taken, so bad input throws without touching the store.
CertificateFiles hostCertificate(const std::vector<std::string>& names, Issuer issuer) {
  if (names.empty()) throw std::invalid_argument("a certificate needs at least one name");
  for (const auto& name : names) checkName(name);
  auto& s = store();
  std::lock_guard lock(s.mutex);
  ensureAuthorities(s);
  const auto key = std::make_pair(names, issuer);
  if (auto found = s.hosts.find(key); found != s.hosts.end()) return found->second;

  const auto dir = s.dir->path();
  // s.next is incremented under the lock, so stems host-0, host-1, … never repeat, even when a
  // later openssl step throws.
  const std::string base = (dir / ("host-" + std::to_string(s.next++))).string();
  const std::string ca = (dir / (issuer == Issuer::TestCa ? "test-ca" : "untrusted-ca")).string();
  {
    // The inner block closes the stream, which flushes it before openssl reads it. For names
    // {"a.test","*.b.test"} the first line is subjectAltName=DNS:a.test,DNS:*.b.test.
    std::ofstream ext(base + ".ext");
    ext << "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) ext << (i ? "," : "") << "DNS:" << names[i];
    ext << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  std::random_device random;
  // The serial comes from two random_device draws: the first is shifted left by 20 bits and XOR-ed
  // with the second, so it varies from run to run.
  const std::string serial = std::to_string((static_cast<unsigned long long>(random()) << 20) ^ random());
  // Creates a new key and a signing request whose subject CN is the first name. The SAN list is
  // added only when the next step signs it with the .ext file.
  run("openssl req -new " + std::string(kNewKey) + " -keyout " + base + ".key -out " + base +
      ".csr -subj '/CN=" + names.front() + "'");
  run("openssl x509 -req -in " + base + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial " + serial +
      " -days 3 -extfile " + base + ".ext -out " + base + ".pem");
  CertificateFiles files{base + ".pem", base + ".key"};
  // Cached only after both openssl steps succeeded, so a failed attempt is retried on the next
  // call.
  s.hosts.emplace(key, files);
  return files;
}

// Built once on the first call and returned by reference, so a caller may keep the reference for
// the rest of the process.
const std::vector<std::string>& defaultFakeHostNames() {
  static const std::vector<std::string> names = {
      "localhost",
      "api.openai.com",
      "api.groq.com",
      "api.deepgram.com",
      "api.assemblyai.com",
      "streaming.assemblyai.com",
      "speech.googleapis.com",
      "openrouter.ai",
      "*.stt.speech.microsoft.com",
      "*.api.cognitive.microsoft.com",
      "*.cognitiveservices.azure.com",
      "*.asr.api.speechmatics.com",
      "*.rt.speechmatics.com",
      "*.speechmatics.com",
  };
  return names;
}

}  // namespace velquarin::test
