/*
 * Prepares a temporary folder holding a hosts file, a copy of the test CA bundle and a Unix
 * control socket, and builds the launcher command line pointing at them. The launcher connects to
 * the control socket and passes its listening socket with SCM_RIGHTS; waitUntilReady then starts
 * an acceptor thread on it. For each accepted connection, the acceptor opens a new loopback
 * connection to the fake's port, and a pump thread copies between the two. A self-pipe is the
 * shared stop signal: every poll watches it, and the State destructor writes to it before joining
 * all threads.
 */
#include "support/provider_sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/test_certificates.h"
#include "support/test_data.h"

namespace velquarin::test {

// Everything the acceptor and pump threads use lives here, on the heap. Their `this` stays valid
// until the destructor body has joined them.
struct ProviderSandbox::State {
  TempDir dir;
  std::uint16_t fakePort = 0;
  std::uint16_t port = 443;
  int control = -1;
  int listener = -1;
  // The read end is polled but never read, so once the stop byte is written it stays readable for
  // every poll.
  int stopPipe[2] = {-1, -1};
  std::string error;
  std::atomic<std::size_t> relayed{0};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> pumps;

  // The stop byte is written first so that the acceptor and pumps leave their blocking polls; only
  // then can they be joined. Since the acceptor has already been joined, no pump is added while
  // the pumps are being joined.
  ~State() {
    if (stopPipe[1] >= 0) {
      const char byte = 's';
      [[maybe_unused]] auto n = write(stopPipe[1], &byte, 1);
    }
    if (acceptor.joinable()) acceptor.join();
    for (auto& pump : pumps) pump.join();
    for (int fd : {control, listener, stopPipe[0], stopPipe[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  bool stopping() const {
    pollfd p{stopPipe[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // Copies both ways until both sides have finished or the sandbox goes.
  void pump(int inside, int outside) {
    // Each flag says whether its side may still be read. A finished side is given fd -1 in the
    // poll set, which poll ignores.
    bool insideOpen = true;
    bool outsideOpen = true;
    char buffer[16384];
    while (insideOpen || outsideOpen) {
      pollfd fds[3] = {
          {insideOpen ? inside : -1, POLLIN, 0}, {outsideOpen ? outside : -1, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
      // Any event on the stop pipe ends the copying at once, even mid-stream.
      if (fds[2].revents) break;
      for (int side = 0; side < 2; ++side) {
        if (!fds[side].revents) continue;
        const int from = side == 0 ? inside : outside;
        const int to = side == 0 ? outside : inside;
        // A read of 0 (end of stream) or an error marks this direction as finished.
        const ssize_t n = read(from, buffer, sizeof buffer);
        bool ok = n > 0;
        // Partial sends are continued until all n bytes are out. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE.
        for (ssize_t sent = 0; ok && sent < n;) {
          const ssize_t w = send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) ok = false;
          sent += w;
        }
        if (!ok) {
          // This half-closes the other side: it sees end of stream, while the opposite direction
          // keeps flowing; for example, the fake can still answer after the client has finished
          // writing.
          shutdown(to, SHUT_WR);
          (side == 0 ? insideOpen : outsideOpen) = false;
        }
      }
    }
    // The pump owns both descriptors and closes them once both directions are finished.
    close(inside);
    close(outside);
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      // A failed accept is skipped and the loop polls again.
      const int inside = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (inside < 0) continue;
      const int outside = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(fakePort);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // If the fake cannot be reached, the inside connection is closed at once, so the program
      // sees its connection end instead of hanging.
      if (outside < 0 || connect(outside, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(inside);
        if (outside >= 0) close(outside);
        continue;
      }
      // A connection is counted only once both ends are connected.
      ++relayed;
      std::lock_guard lock(mutex);
      pumps.emplace_back([this, inside, outside] { pump(inside, outside); });
    }
  }
};

ProviderSandbox::ProviderSandbox(const std::vector<std::string>& hosts, std::uint16_t fakePort, std::uint16_t port)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fakePort = fakePort;
  s.port = port;
  {
    std::ofstream file(s.dir.path() / "hosts");
    // This file replaces /etc/hosts inside the namespace, so localhost is kept alongside the
    // provider names.
    file << "127.0.0.1 localhost\n";
    for (const auto& host : hosts) file << "127.0.0.1 " << host << "\n";
  }
  std::filesystem::copy_file(testCaFile(), s.dir.path() / "ca-certificates.crt");
  if (pipe2(s.stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  s.control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (s.dir.path() / "control").string();
  // A path that would not fit sun_path with its terminating zero is refused rather than cut short.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("sandbox path too long: " + path);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (s.control < 0 || bind(s.control, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s.control, 1) != 0) {
    throw std::runtime_error(std::string("sandbox control socket: ") + std::strerror(errno));
  }
}

ProviderSandbox::~ProviderSandbox() = default;

// The unshare is tried in a throwaway child so that the test process's own namespaces stay as they
// are. The child exits with errno on failure and 0 on success.
std::optional<std::string> ProviderSandbox::unavailableReason() {
  const pid_t child = fork();
  if (child < 0) return std::string("fork failed");
  if (child == 0) _exit(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : errno);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return "cannot make a mount and network namespace here (unshare: " +
         std::string(std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM)) + ")";
}

std::vector<std::string> ProviderSandbox::command(const std::vector<std::string>& argv) const {
  // The order matches the launcher's usage: CONTROL HOSTS CA_BUNDLE PORT -- PROGRAM ARGS.
  std::vector<std::string> line = {VELQUARIN_NETNS_LAUNCHER_PATH,
                                   (state_->dir.path() / "control").string(),
                                   (state_->dir.path() / "hosts").string(),
                                   (state_->dir.path() / "ca-certificates.crt").string(),
                                   std::to_string(state_->port),
                                   "--"};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

bool ProviderSandbox::waitUntilReady(std::chrono::milliseconds timeout) {
  State& s = *state_;
  // Once a listener has been received, later calls return true without accepting again.
  if (s.listener >= 0) return true;
  pollfd p{s.control, POLLIN, 0};
  // If the launcher fails before the hand-over, it exits with status 120 without connecting, and
  // this poll times out.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
    s.error = "the launcher never reported (see the program's output)";
    return false;
  }
  const int connection = accept4(s.control, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) {
    s.error = std::string("accept: ") + std::strerror(errno);
    return false;
  }
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec in this process.
  const ssize_t n = recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
  close(connection);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  // The single data byte must arrive with an SCM_RIGHTS header; the byte's value is not checked.
  if (n != 1 || header == nullptr || header->cmsg_type != SCM_RIGHTS) {
    s.error = "the launcher sent no listening socket";
    return false;
  }
  std::memcpy(&s.listener, CMSG_DATA(header), sizeof(int));
  // The acceptor starts only now, because listener was -1 until the hand-over.
  s.acceptor = std::thread([&s] { s.acceptLoop(); });
  return true;
}

const std::string& ProviderSandbox::error() const { return state_->error; }

std::size_t ProviderSandbox::connectionsRelayed() const { return state_->relayed.load(); }

}  // namespace velquarin::test
