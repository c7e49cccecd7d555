// The real program end to end: velquarin under Xvfb with a tray host, a
// private PulseAudio daemon whose microphone hears speech made by espeak-ng,
// the real Silero model and a synthetic Whisper model in a fresh home.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/settings.h"
#include "core/settings_file.h"
#include "support/pulse_fixture.h"
#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"
#include "support/xvfb_display.h"
#include "x_display.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

using test::readAll;

std::size_t countOf(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The single file in `folder` (this run's file of a diagnostics kind).
std::filesystem::path onlyFile(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) return entry.path();
  return {};
}

// A child with extra environment variables; killed if still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        const std::filesystem::path& output) {
    pid_ = fork();
    if (pid_ == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void signal(int number) const {
    if (pid_ > 0) kill(pid_, number);
  }
  // The exit status, or -1 when it has not ended within the time.
  int waitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// A right click at the top right corner, where trayer shows the icon.
void rightClickTheTrayIcon(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (!display) return;
  const int x = DisplayWidth(display, DefaultScreen(display)) - 9;
  XTestFakeMotionEvent(display, -1, x, 12, 0);
  XFlush(display);
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(display, 3, True, 0);
  XFlush(display);
  std::this_thread::sleep_for(80ms);
  XTestFakeButtonEvent(display, 3, False, 0);
  XFlush(display);
  XCloseDisplay(display);
}

bool waitForText(const std::function<std::string()>& read, const std::string& piece,
                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read().find(piece) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Takes some tens of seconds: the program loads and warms up a real (if
// tiny) Whisper model and hears two spoken sentences in real time.
TEST(VelquarinIntegration, DictatesFromTheMicrophoneWritesItsRowsAndExitsCleanlyOnSigterm) {
  VELQUARIN_TEST_DATA_FILE(silero, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");

  test::TempDir home;
  const auto data = home.path() / "data";
  const auto config = home.path() / "config";
  const auto appData = data / "Velquarin";
  const auto models = appData / "models";
  const auto diagnostics = home.path() / "diagnostics";
  std::filesystem::create_directories(models);
  std::filesystem::create_directories(config);
  std::filesystem::copy_file(silero, models / "ggml-silero-v5.1.2.bin");

  test::SyntheticWhisperOptions options;
  options.header = header;
  options.ftype = 0;
  options.nState = 64;
  options.nHead = 4;
  options.nAudioLayer = 2;
  options.nTextLayer = 2;
  options.nTextCtx = 64;
  test::writeSyntheticWhisperModel(models / "ggml-synthetic-tiny.bin", options);

  core::Settings settings;
  settings.engines[stt::EngineKind::whisperCpp].model = "ggml-synthetic-tiny.bin";
  settings.engines[stt::EngineKind::whisperCpp].language = "en";
  settings.logs.folder = diagnostics.string();
  for (auto kind : {core::LogKind::Diagnostics, core::LogKind::Metrics, core::LogKind::Transcripts}) {
    settings.logs.keepFor[kind] = "1d";
  }
  settings.phrasing.perSpan = true;
  ASSERT_TRUE(core::saveSettings(appData / "settings.txt", settings, appData / "master.key"));
  std::ofstream(appData / ".firstRunDone") << "1";  // no modal hint in the way

  const auto speech = home.path() / "speech.wav";
  const std::string speak = "espeak-ng -s 150 -w '" + speech.string() +
                            "' 'Good morning. This is a short test of dictation, spoken clearly.'";
  ASSERT_EQ(std::system(speak.c_str()), 0) << "espeak-ng failed";

  test::PulseFixture pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  test::XvfbDisplay display;

  const std::vector<std::pair<std::string, std::string>> env = {
      {"DISPLAY", display.name()},
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", data.string()},
      {"XDG_CONFIG_HOME", config.string()},
      {"NO_AT_BRIDGE", "1"},
  };
  Child tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"}, env,
             home.path() / "trayer.out");
  std::this_thread::sleep_for(300ms);
  Child program({VELQUARIN_PROGRAM}, env, home.path() / "velquarin.out");

  const auto logText = [&] {
    const auto file = onlyFile(diagnostics / "diagnostics");
    return file.empty() ? std::string() : readAll(file);
  };
  const auto explain = [&] { return logText() + "\n--- program output ---\n" + readAll(home.path() / "velquarin.out"); };

  ASSERT_TRUE(waitForText(logText, "velquarinApp: engine active engine=whisperCpp", 120s)) << explain();
  ASSERT_TRUE(waitForText(logText, " connected device=", 30s)) << explain();  // capture opened

  for (int i = 0; i < 2; ++i) {
    test::PlayerProcess player = pulse.playFile(speech);
    ASSERT_TRUE(player.wait(20000)) << "paplay failed";
    std::this_thread::sleep_for(800ms);
  }
  ASSERT_TRUE(waitForText(logText, "velquarinApp: icon: speech", 30s)) << explain();
  ASSERT_TRUE(waitForText(logText, "velquarinApp: utterance level", 60s)) << explain();
  const auto metricsFile = [&] {
    const auto file = onlyFile(diagnostics / "metrics");
    return file.empty() ? std::string() : readAll(file);
  };
  ASSERT_TRUE(waitForText(metricsFile, ",whisperCpp,ggml-synthetic-tiny.bin,", 120s)) << explain();

  // With the tray menu open the toolkit runs a loop of its own; the
  // shutdown must not wait for the user to close the menu.
  rightClickTheTrayIcon(display.name());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(program.running());
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0) << explain();

  const std::string log = logText();
  EXPECT_EQ(countOf(log, "velquarinApp: starting version=2026.1.0.53"), 1u);
  EXPECT_NE(log.find("vad loaded"), std::string::npos);
  EXPECT_EQ(log.find("dictation disabled"), std::string::npos);
  EXPECT_NE(log.find("signal received"), std::string::npos);
  EXPECT_NE(log.find("velquarinApp: exited"), std::string::npos);
  EXPECT_EQ(log.find("ERR "), std::string::npos) << log;

  const std::string metrics = metricsFile();
  EXPECT_EQ(metrics.rfind("time,audioMs,leadSilenceMs,spans,peakDbfs,rmsDbfs,engine,model,language,", 0), 0u);
  EXPECT_GE(countOf(metrics, "\n"), 2u);
  // Every typed or unsure phrase also has its transcript line.
  const std::size_t withText = countOf(metrics, ",typed\n") + countOf(metrics, ",low confidence\n");
  if (withText > 0) {
    EXPECT_EQ(countOf(readAll(onlyFile(diagnostics / "transcripts")), "\n"), withText);
  }
  // The settings file was rewritten at start and still names the engine.
  EXPECT_NE(readAll(appData / "settings.txt").find("whisperCpp.model = ggml-synthetic-tiny.bin"), std::string::npos);
}

TEST(VelquarinIntegration, HelpPrintsTheUsageAndEndsBeforeReadingSettings) {
  test::TempDir home;
  test::XvfbDisplay display;
  Child program({VELQUARIN_PROGRAM, "--help"},
                {{"DISPLAY", display.name()}, {"HOME", home.path().string()},
                 {"XDG_DATA_HOME", (home.path() / "data").string()}},
                home.path() / "out.txt");
  EXPECT_NE(program.waitExit(20s), -1);
  EXPECT_NE(readAll(home.path() / "out.txt").find("-h"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "Velquarin" / "settings.txt"));
}

// A second copy on the display would type every phrase again: it must go at
// once, say why, and leave the first running.
TEST(VelquarinIntegration, ASecondCopyOnTheSameDisplayExitsAtOnceWithAMessage) {
  test::TempDir home;
  test::XvfbDisplay display;
  const auto runtime = home.path() / "run";
  std::filesystem::create_directories(runtime);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"DISPLAY", display.name()},
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"NO_AT_BRIDGE", "1"},
  };
  std::filesystem::create_directories(home.path() / "data" / "Velquarin");
  std::ofstream(home.path() / "data" / "Velquarin" / ".firstRunDone") << "1";
  Child first({VELQUARIN_PROGRAM}, env, home.path() / "first.out");
  const auto lockFile = runtime / "velquarin" / ("instance-" + display.name().substr(1));
  ASSERT_TRUE(waitForText([&] { return readAll(lockFile); }, "\n", 30s)) << readAll(home.path() / "first.out");
  // The first copy is past its start-up once it has rewritten its settings.
  ASSERT_TRUE(waitForText([&] { return readAll(home.path() / "data" / "Velquarin" / "settings.txt"); }, "engine", 60s));

  Child second({VELQUARIN_PROGRAM}, env, home.path() / "second.out");
  const int status = second.waitExit(10s);
  EXPECT_NE(status, -1) << "the second copy is still running";
  EXPECT_NE(status, 0);
  EXPECT_NE(readAll(home.path() / "second.out").find("velquarin: Velquarin already runs on display " + display.name()),
            std::string::npos)
      << readAll(home.path() / "second.out");
  EXPECT_TRUE(first.running());
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(30s), 0) << readAll(home.path() / "first.out");

  // Once the first has gone, the display is free again.
  Child third({VELQUARIN_PROGRAM}, env, home.path() / "third.out");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(third.running()) << readAll(home.path() / "third.out");
  third.signal(SIGTERM);
  EXPECT_EQ(third.waitExit(30s), 0);
}

}  // namespace
}  // namespace velquarin::app
