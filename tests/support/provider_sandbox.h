// Runs the real program where the providers' host names lead to a fake in
// the test: a private mount and network namespace (unshare) in which those
// names resolve to loopback (a bind-mounted /etc/hosts), the test CA is the
// system's trusted bundle (bind-mounted), and every connection to
// 127.0.0.1:443 there is relayed to the test's loopback fake. The program
// itself is unchanged: no override, no test hook.
//
//   FakeHttpsServer server;
//   ProviderSandbox sandbox({"api.deepgram.com"}, server.port());
//   ChildProcess program(sandbox.command({VELQUARIN_PROGRAM}), env);
//   ASSERT_TRUE(sandbox.waitUntilReady(10s)) << sandbox.error();
//
// The fake may be any loopback TLS server of the test (HTTPS or WSS).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velquarin::test {

class ProviderSandbox {
 public:
  // `hosts` resolve to 127.0.0.1 inside; connections to `port` there reach
  // 127.0.0.1:`fakePort` outside.
  ProviderSandbox(const std::vector<std::string>& hosts, std::uint16_t fakePort, std::uint16_t port = 443);
  ~ProviderSandbox();
  ProviderSandbox(const ProviderSandbox&) = delete;
  ProviderSandbox& operator=(const ProviderSandbox&) = delete;

  // Why a namespace cannot be made on this machine, or nothing when it can.
  static std::optional<std::string> unavailableReason();

  // The command line that runs `argv` inside the sandbox.
  std::vector<std::string> command(const std::vector<std::string>& argv) const;

  // Waits for the launched program's namespace to be set up, then relays.
  bool waitUntilReady(std::chrono::milliseconds timeout);
  const std::string& error() const;
  std::size_t connectionsRelayed() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velquarin::test
