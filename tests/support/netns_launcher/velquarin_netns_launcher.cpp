// Starts a program in a private mount and network namespace made for one
// test (see support/provider_sandbox.h):
//
//   velquarin_netns_launcher CONTROL HOSTS CA_BUNDLE PORT -- PROGRAM ARGS...
//
// Inside, HOSTS is bind-mounted over /etc/hosts and CA_BUNDLE over the
// system's CA bundle, loopback is up, and a listening socket on
// 127.0.0.1:PORT is handed (SCM_RIGHTS) to the test, which accepts on it
// from its own namespace. Then PROGRAM replaces this process. Exit status
// 120 means the namespace could not be made.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSetupFailed = 120;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "velquarin_netns_launcher: %s: %s\n", what, std::strerror(errno));
  std::exit(kSetupFailed);
}

void bindOver(const char* source, const char* target) {
  if (mount(source, target, nullptr, MS_BIND, nullptr) != 0) die(target);
}

void loopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) die("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &request) != 0) die("SIOCGIFFLAGS lo");
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(s, SIOCSIFFLAGS, &request) != 0) die("SIOCSIFFLAGS lo");
  close(s);
}

int listenOn(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (listen(s, 64) != 0) die("listen");
  return s;
}

void handOver(const char* controlPath, int listener) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) die("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, controlPath, sizeof address.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect control");
  char byte = 'L';
  iovec io{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
  if (sendmsg(s, &message, 0) != 1) die("sendmsg");
  close(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::string(argv[5]) != "--") {
    std::fprintf(stderr, "usage: %s CONTROL HOSTS CA_BUNDLE PORT -- PROGRAM ARGS...\n", argv[0]);
    return kSetupFailed;
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die("unshare");
  // Nothing mounted here may show outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  bindOver(argv[2], "/etc/hosts");
  bindOver(argv[3], "/etc/ssl/certs/ca-certificates.crt");
  loopbackUp();
  const int listener = listenOn(std::atoi(argv[4]));
  handOver(argv[1], listener);
  close(listener);
  execvp(argv[6], argv + 6);
  die(argv[6]);
}
