// A test certificate authority and host certificates, made with the openssl
// command on first use and kept for the rest of the test process.
//
//   const auto files = velquarin::test::hostCertificate({"api.deepgram.com"});
//   // files.certificate, files.privateKey: PEM files signed by testCaFile()
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velquarin::test {

enum class Issuer {
  TestCa,       // the authority that ConnectOverrideScope makes the clients trust
  UntrustedCa,  // a second authority that no client trusts
};

struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};

// The trusted test authority's certificate (PEM).
std::filesystem::path testCaFile();

// A server certificate whose subject alternative names are `names` (DNS
// names; "*.example.com" wildcards allowed). Cached per names and issuer.
CertificateFiles hostCertificate(const std::vector<std::string>& names, Issuer issuer = Issuer::TestCa);

// The names the fake servers' certificates carry unless a test says
// otherwise: every provider host the program talks to, and "localhost".
const std::vector<std::string>& defaultFakeHostNames();

}  // namespace velquarin::test
