// A private PulseAudio daemon for tests: its own runtime folder and socket, a
// 48 kHz stereo null sink and a virtual microphone made from that sink's
// monitor, so that whatever is played into the sink is "heard" by the
// microphone. The process and its children talk to this daemon only
// (PULSE_SERVER, PULSE_RUNTIME_PATH, XDG_RUNTIME_DIR and the client settings
// are set while the fixture lives and restored afterwards); several fixtures
// on one machine never meet. The daemon is stopped, and killed when it does not
// stop, when the fixture goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::test {

// A player started by the fixture (paplay or pacat); killed if still running
// when the object goes.
class PlayerProcess {
 public:
  PlayerProcess() = default;
  explicit PlayerProcess(pid_t pid) : pid_(pid) {}
  PlayerProcess(PlayerProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  PlayerProcess& operator=(PlayerProcess&& other) noexcept;
  ~PlayerProcess();

  bool started() const { return pid_ > 0; }
  // Waits for the end; true when it exited with status 0 within the time.
  bool wait(int timeoutMs);

 private:
  void kill();
  pid_t pid_ = -1;
};

class PulseFixture {
 public:
  static constexpr const char* kSink = "velquarin_out";
  static constexpr const char* kSinkDescription = "Velquarin Test Output";
  static constexpr const char* kMic = "velquarin_mic";
  static constexpr const char* kMicDescription = "Velquarin Test Microphone";
  static constexpr int kRate = 48000;
  static constexpr int kChannels = 2;

  // Starts the daemon, the sink and the microphone (the default source). Check
  // ok() before use; error() says what failed.
  PulseFixture();
  ~PulseFixture();
  PulseFixture(const PulseFixture&) = delete;
  PulseFixture& operator=(const PulseFixture&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& runtimeDir() const { return runtime_.path(); }
  // The module that holds kMic.
  int micModule() const { return micModule_; }

  // Runs pactl against this daemon; its standard output goes to `output`.
  // Returns the exit status (-1 when it could not run).
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Loads a virtual source over the sink's monitor, at the sink's format.
  // Returns the module index, or -1.
  int addVirtualSource(const std::string& name, const std::string& description) const;
  bool unloadModule(int module) const;
  bool setDefaultSource(const std::string& name) const;
  std::string defaultSource() const;

  // Plays a sound file (paplay) or raw samples (pacat) into the sink.
  PlayerProcess playFile(const std::filesystem::path& file) const;
  PlayerProcess playRaw(const std::filesystem::path& file, const std::string& format, int rate, int channels) const;

  // Stops the daemon (as a crash of the server would look to clients), and
  // starts it again on the same socket with a fresh sink and microphone.
  void stopDaemon();
  bool restartDaemon();

 private:
  bool startDaemon();

  TempDir runtime_;
  ScopedEnv environment_;
  pid_t daemon_ = -1;
  int micModule_ = -1;
  std::string error_;
};

}  // namespace velquarin::test
