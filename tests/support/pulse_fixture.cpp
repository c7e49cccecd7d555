#include "support/pulse_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace velquarin::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for a child; true when it ended (its status in `status`).
bool waitForChild(pid_t pid, int timeoutMs, int& status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends a child: SIGTERM, then SIGKILL when it does not go within the time.
void endChild(pid_t pid, int graceMs) {
  int status = 0;
  ::kill(pid, SIGTERM);
  if (!waitForChild(pid, graceMs, status)) {
    ::kill(pid, SIGKILL);
    waitForChild(pid, 5000, status);
  }
}

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      replaced = replaced || text.rfind(name + "=", 0) == 0;
    }
    if (!replaced) {
      env.push_back(text);
    }
  }
  for (const auto& [name, value] : extra) {
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Starts a program; standard output goes to `outFd` (or /dev/null when -1),
// standard error to `errPath` (or /dev/null when empty).
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, int outFd, const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.empty() ? "/dev/null" : errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end (at most 10 s), collecting its standard output.
int run(std::vector<std::string> args, std::string* output, const std::string& errPath) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t pid = spawn(std::move(args), environmentWith({}), pipeFds[1], errPath);
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    return -1;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      break;
    }
    pollfd fd{pipeFds[0], POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0) {
      continue;
    }
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    if (output != nullptr) {
      output->append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(pipeFds[0]);
  int status = 0;
  if (!waitForChild(
          pid,
          std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()) +
              100,
          status)) {
    endChild(pid, 1000);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

PlayerProcess& PlayerProcess::operator=(PlayerProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

PlayerProcess::~PlayerProcess() { kill(); }

void PlayerProcess::kill() {
  if (pid_ > 0) {
    endChild(pid_, 1000);
    pid_ = -1;
  }
}

bool PlayerProcess::wait(int timeoutMs) {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  if (!waitForChild(pid_, timeoutMs, status)) {
    return false;
  }
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

PulseFixture::PulseFixture() {
  const auto dir = runtime_.path().string();
  {
    // Clients never start a daemon of their own, whatever happens to this one.
    std::ofstream config(runtime_.path() / "client.conf");
    config << "autospawn = no\n";
  }
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"PULSE_SERVER", "unix:" + dir + "/native"},  {"PULSE_RUNTIME_PATH", dir},       {"XDG_RUNTIME_DIR", dir},
      {"PULSE_CLIENTCONFIG", dir + "/client.conf"}, {"PULSE_COOKIE", dir + "/cookie"},
  };
  for (const auto& [name, value] : variables) {
    environment_.set(name, value);
  }
  startDaemon();
}

PulseFixture::~PulseFixture() { stopDaemon(); }

bool PulseFixture::startDaemon() {
  error_.clear();
  const auto dir = runtime_.path().string();
  const std::string sink = std::string("module-null-sink sink_name=") + kSink + " rate=" + std::to_string(kRate) +
                           " channels=" + std::to_string(kChannels) + " sink_properties='device.description=\"" +
                           kSinkDescription + "\"'";
  std::vector<std::string> args = {
      "pulseaudio",         "-n",
      "--daemonize=no",     "--exit-idle-time=-1",
      "--use-pid-file=no",  "--system=no",
      "--realtime=no",      "--high-priority=no",
      "--no-cpu-limit",     "--log-target=stderr",
      "--log-level=notice", "--load=module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1",
      "--load=" + sink};
  // The daemon keeps its state and cookie in the runtime folder, and never
  // launches a message bus.
  auto env = environmentWith({{"HOME", dir},
                              {"XDG_CONFIG_HOME", dir + "/config"},
                              {"PULSE_STATE_PATH", dir + "/state"},
                              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  daemon_ = spawn(args, env, -1, dir + "/daemon.log");
  if (daemon_ < 0) {
    error_ = "cannot start pulseaudio (is it installed?)";
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (pactl({"info"}) != 0) {
    int status = 0;
    if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
      daemon_ = -1;
      error_ = "pulseaudio ended at start; see " + dir + "/daemon.log";
      return false;
    }
    if (Clock::now() >= deadline) {
      error_ = "pulseaudio did not answer within 10 s";
      stopDaemon();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  micModule_ = addVirtualSource(kMic, kMicDescription);
  if (micModule_ < 0 || !setDefaultSource(kMic)) {
    error_ = "cannot make the virtual microphone";
    stopDaemon();
    return false;
  }
  return true;
}

void PulseFixture::stopDaemon() {
  if (daemon_ > 0) {
    endChild(daemon_, 5000);
    daemon_ = -1;
  }
}

bool PulseFixture::restartDaemon() {
  stopDaemon();
  std::error_code ec;
  std::filesystem::remove(runtime_.path() / "native", ec);
  return startDaemon();
}

int PulseFixture::pactl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> command = {"pactl"};
  command.insert(command.end(), args.begin(), args.end());
  return run(std::move(command), output, (runtime_.path() / "clients.log").string());
}

int PulseFixture::addVirtualSource(const std::string& name, const std::string& description) const {
  std::string output;
  const int status =
      pactl({"load-module", "module-remap-source", "source_name=" + name, std::string("master=") + kSink + ".monitor",
             "rate=" + std::to_string(kRate), "channels=" + std::to_string(kChannels),
             "source_properties='device.description=\"" + description + "\"'"},
            &output);
  if (status != 0) {
    return -1;
  }
  try {
    return std::stoi(output);
  } catch (const std::exception&) {
    return -1;
  }
}

bool PulseFixture::unloadModule(int module) const { return pactl({"unload-module", std::to_string(module)}) == 0; }

bool PulseFixture::setDefaultSource(const std::string& name) const { return pactl({"set-default-source", name}) == 0; }

std::string PulseFixture::defaultSource() const {
  std::string output;
  pactl({"get-default-source"}, &output);
  return trimmed(output);
}

PlayerProcess PulseFixture::playFile(const std::filesystem::path& file) const {
  return PlayerProcess(spawn({"paplay", std::string("--device=") + kSink, file.string()}, environmentWith({}), -1,
                             (runtime_.path() / "clients.log").string()));
}

PlayerProcess PulseFixture::playRaw(const std::filesystem::path& file, const std::string& format, int rate,
                                    int channels) const {
  return PlayerProcess(
      spawn({"pacat", "--playback", "--raw", std::string("--device=") + kSink, "--format=" + format,
             "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels), file.string()},
            environmentWith({}), -1, (runtime_.path() / "clients.log").string()));
}

}  // namespace velquarin::test
