// The real program end to end: velquarin under Xvfb with a tray host, a
// private PulseAudio daemon whose microphone hears speech made by espeak-ng,
// the real Silero model and a synthetic Whisper model in a fresh home.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/settings.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "support/child_process.h"
#include "support/pulse_fixture.h"
#include "support/synthetic_whisper_model.h"
#include "support/test_data.h"
#include "support/test_window.h"
#include "support/tray_panel.h"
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
  // Until no `number` is pending for the process any more: it has been taken.
  bool waitUntilDelivered(int number, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const unsigned long long bit = 1ULL << (number - 1);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      bool pending = false;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
          pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
        }
      }
      if (!pending) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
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

bool waitForText(const std::function<std::string()>& read, const std::string& piece, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read().find(piece) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The whole keyboard mapping and the locked modifiers, as any client sees them.
std::string keyboardState(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) return "no display";
  int minKeycode = 0;
  int maxKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  int perKeycode = 0;
  KeySym* table =
      XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
  std::ostringstream state;
  for (int i = 0; i < (maxKeycode - minKeycode + 1) * perKeycode; ++i) state << table[i] << ' ';
  XFree(table);
  XkbStateRec locks{};
  XkbGetState(display, XkbUseCoreKbd, &locks);
  state << "| locked " << static_cast<int>(locks.locked_mods) << " group " << static_cast<int>(locks.locked_group);
  XCloseDisplay(display);
  return state.str();
}

void setCapsLock(const std::string& displayName, bool on) {
  Display* display = XOpenDisplay(displayName.c_str());
  ASSERT_NE(display, nullptr);
  XkbLockModifiers(display, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
  XSync(display, False);
  XCloseDisplay(display);
}

// The typed texts of the transcript rows, in order.
std::vector<std::string> typedRows(const std::string& transcripts) {
  std::vector<std::string> rows;
  std::istringstream lines(transcripts);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
      fields.push_back(line.substr(at, tab - at));
    }
    fields.push_back(line.substr(at));
    if (fields.size() < 3 || fields[1] != "typed") continue;
    rows.push_back(fields.size() == 5 ? fields[4] : fields[2]);
  }
  return rows;
}

// What the program says, scripted: a model that hears anything as this.
constexpr const char* kScript = " Bom dia, ação rápida.";

// One run of the real program under Xvfb with a tray host, a private sound
// server whose microphone hears speech made by espeak-ng, the real Silero
// model and a scripted Whisper model, in a fresh home.
class DictationRun {
 public:
  explicit DictationRun(const std::filesystem::path& silero, const std::filesystem::path& header) {
    std::filesystem::create_directories(models);
    std::filesystem::create_directories(home.path() / "config");
    std::filesystem::copy_file(silero, models / "ggml-silero-v5.1.2.bin");
    test::writeSyntheticWhisperModel(models / "ggml-scripted.bin", test::scriptedWhisperOptions(header, kScript));

    core::Settings settings;
    settings.engines[stt::EngineKind::whisperCpp].model = "ggml-scripted.bin";
    settings.engines[stt::EngineKind::whisperCpp].language = "en";
    settings.textOutput.typedSuffix = " ";
    settings.logs.folder = diagnostics.string();
    for (auto kind : {core::LogKind::Diagnostics, core::LogKind::Metrics, core::LogKind::Transcripts}) {
      settings.logs.keepFor[kind] = "1d";
    }
    settings.phrasing.perSpan = true;
    if (!core::saveSettings(appData / "settings.txt", settings, appData / "master.key")) {
      throw std::runtime_error("settings not saved");
    }
    std::ofstream(appData / ".firstRunDone") << "1";  // no modal hint in the way
    const std::string speak = "espeak-ng -s 150 -w '" + speech.string() + "' 'Good morning, this is a test.'";
    if (std::system(speak.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
    if (!pulse.ok()) throw std::runtime_error(pulse.error());
  }

  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"DISPLAY", display.name()},
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"NO_AT_BRIDGE", "1"}};
  }
  std::string file(const std::string& kind) const {
    const auto found = onlyFile(diagnostics / kind);
    return found.empty() ? std::string() : readAll(found);
  }
  std::string explain() const {
    return file("diagnostics") + "\n--- program output ---\n" + readAll(home.path() / "velquarin.out");
  }
  // Plays the speech, then waits until the typed rows have stopped growing.
  std::vector<std::string> speakAndWait(std::size_t atLeast) {
    test::PlayerProcess player = pulse.playFile(speech);
    player.wait(20000);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto settledAt = std::chrono::steady_clock::now();
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t now = typedRows(file("transcripts")).size();
      if (now != seen) {
        seen = now;
        settledAt = std::chrono::steady_clock::now();
      }
      if (seen >= atLeast && std::chrono::steady_clock::now() - settledAt > 3s) break;
      std::this_thread::sleep_for(100ms);
    }
    return typedRows(file("transcripts"));
  }

  test::TempDir home;
  const std::filesystem::path appData = home.path() / "data" / "Velquarin";
  const std::filesystem::path models = appData / "models";
  const std::filesystem::path diagnostics = home.path() / "diagnostics";
  const std::filesystem::path speech = home.path() / "speech.wav";
  test::PulseFixture pulse;
  test::XvfbDisplay display;
};

// A home whose first run is done (no modal hint in the way) and the program's
// environment in it, on display, with runtime as its runtime folder.
std::vector<std::pair<std::string, std::string>> programHome(const test::TempDir& home,
                                                             const test::XvfbDisplay& display,
                                                             const std::filesystem::path& runtime) {
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home.path() / "data" / "Velquarin");
  std::ofstream(home.path() / "data" / "Velquarin" / ".firstRunDone") << "1";
  return {
      {"DISPLAY", display.name()},
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"NO_AT_BRIDGE", "1"},
  };
}

std::string joined(const std::vector<std::string>& rows, std::size_t from, std::size_t to, const std::string& suffix) {
  std::string text;
  for (std::size_t i = from; i < to && i < rows.size(); ++i) text += rows[i] + suffix;
  return text;
}

// Takes some tens of seconds: the program loads and warms up a (tiny) Whisper
// model and hears spoken sentences in real time. What each window shows must
// be exactly what the transcript says was typed, Caps Lock on or off, and the
// keyboard is left as it was found.
TEST(VelquarinIntegration, TypesExactlyTheTranscriptIntoRealWindowsAndLeavesTheKeyboardAsItWas) {
  VELQUARIN_TEST_DATA_FILE(silero, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  DictationRun run(silero, header);
  test::TestWindow gtkField(run.display.name(), test::TestWindow::Kind::gtk);
  test::TestWindow xlibWindow(run.display.name());  // takes the focus
  const std::string keyboardBefore = keyboardState(run.display.name());

  test::TrayPanel tray(run.display.name());
  Child program({VELQUARIN_PROGRAM}, run.environment(), run.home.path() / "velquarin.out");
  const auto logText = [&] { return run.file("diagnostics"); };
  ASSERT_TRUE(waitForText(logText, "velquarinApp: engine active engine=whisperCpp", 120s)) << run.explain();
  ASSERT_TRUE(waitForText(logText, " connected device=", 30s)) << run.explain();  // capture opened
  xlibWindow.focus();

  // Into the plain X window.
  const std::vector<std::string> first = run.speakAndWait(1);
  ASSERT_GE(first.size(), 1u) << run.explain();
  EXPECT_EQ(first[0], std::string(kScript).substr(1));
  EXPECT_EQ(xlibWindow.text(), joined(first, 0, first.size(), " "));

  // Into the GTK field.
  gtkField.focus();
  const std::vector<std::string> second = run.speakAndWait(first.size() + 1);
  ASSERT_GT(second.size(), first.size()) << run.explain();
  EXPECT_EQ(gtkField.text(), joined(second, first.size(), second.size(), " "));

  // With Caps Lock on, into both, the text is still exactly as the transcript.
  setCapsLock(run.display.name(), true);
  const std::vector<std::string> third = run.speakAndWait(second.size() + 1);
  ASSERT_GT(third.size(), second.size()) << run.explain();
  EXPECT_EQ(gtkField.text(), joined(third, first.size(), third.size(), " "));
  xlibWindow.focus();
  const std::vector<std::string> fourth = run.speakAndWait(third.size() + 1);
  ASSERT_GT(fourth.size(), third.size()) << run.explain();
  EXPECT_EQ(xlibWindow.text(), joined(fourth, 0, first.size(), " ") + joined(fourth, third.size(), fourth.size(), " "));
  setCapsLock(run.display.name(), false);

  // With the tray menu open the toolkit runs a loop of its own; the
  // shutdown must not wait for the user to close the menu.
  rightClickTheTrayIcon(run.display.name());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(program.running());
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0) << run.explain();
  EXPECT_EQ(keyboardState(run.display.name()), keyboardBefore);

  const std::string log = logText();
  EXPECT_EQ(countOf(log, "velquarinApp: starting version=2026.1.0.53"), 1u);
  EXPECT_EQ(log.find("dictation disabled"), std::string::npos);
  EXPECT_NE(log.find("signal received"), std::string::npos);
  EXPECT_NE(log.find("velquarinApp: exited"), std::string::npos);
  EXPECT_EQ(log.find("ERR "), std::string::npos) << log;
  // Every typed phrase has its metrics row too.
  EXPECT_EQ(countOf(run.file("metrics"), ",typed\n"), fourth.size());
  // The settings file was rewritten at start and still names the engine.
  EXPECT_NE(readAll(run.appData / "settings.txt").find("whisperCpp.model = ggml-scripted.bin"), std::string::npos);
}

// With every keycode taken the accented phrase cannot go out: the window
// stays as it was, and the transcript and the log say it was not typed.
TEST(VelquarinIntegration, APhraseThatCannotBeTypedIsReportedAsNotTyped) {
  VELQUARIN_TEST_DATA_FILE(silero, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  DictationRun run(silero, header);
  test::TrayPanel tray(run.display.name());
  test::TestWindow window(run.display.name());
  run.display.occupyEmptyKeycodes();
  Child program({VELQUARIN_PROGRAM}, run.environment(), run.home.path() / "velquarin.out");
  const auto logText = [&] { return run.file("diagnostics"); };
  ASSERT_TRUE(waitForText(logText, " connected device=", 120s)) << run.explain();
  window.focus();
  test::PlayerProcess player = run.pulse.playFile(run.speech);
  const std::string notTyped = std::string("\tnot typed\t") + (kScript + 1);
  ASSERT_TRUE(waitForText([&] { return run.file("transcripts"); }, notTyped, 90s)) << run.explain();
  EXPECT_NE(logText().find("WARN velquarinApp: utterance not typed sent=0"), std::string::npos) << run.explain();
  EXPECT_NE(readAll(run.home.path() / "velquarin.out").find("WARN velquarinApp: utterance not typed"),
            std::string::npos)
      << run.explain();  // on standard error too
  EXPECT_EQ(window.text(), "");
  EXPECT_EQ(run.file("transcripts").find("\ttyped\t"), std::string::npos);
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0) << run.explain();
}

// A second SIGTERM while the program shuts down ends it at once; the keys it
// had bound for the phrase it just typed are put back all the same.
TEST(VelquarinIntegration, ASecondSigtermDuringShutdownEndsAtOnceAndStillRestoresTheKeyboard) {
  VELQUARIN_TEST_DATA_FILE(silero, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  DictationRun run(silero, header);
  test::TrayPanel tray(run.display.name());
  test::TestWindow window(run.display.name());
  const std::string keyboardBefore = keyboardState(run.display.name());
  Child program({VELQUARIN_PROGRAM}, run.environment(), run.home.path() / "velquarin.out");
  const auto logText = [&] { return run.file("diagnostics"); };
  ASSERT_TRUE(waitForText(logText, " connected device=", 120s)) << run.explain();
  window.focus();
  test::PlayerProcess player = run.pulse.playFile(run.speech);
  // Right after the first phrase is typed its accented keys are still bound.
  ASSERT_TRUE(waitForText([&] { return run.file("transcripts"); }, "\ttyped\t", 90s)) << run.explain();
  ASSERT_NE(keyboardState(run.display.name()), keyboardBefore) << "nothing was bound when the signals came";
  // Signals of one kind do not queue: the second goes once the first has
  // been taken.
  program.signal(SIGTERM);
  ASSERT_TRUE(program.waitUntilDelivered(SIGTERM, 5s));
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(10s), 128 + SIGTERM) << run.explain();
  EXPECT_NE(logText().find("signal during shutdown"), std::string::npos) << run.explain();
  EXPECT_EQ(keyboardState(run.display.name()), keyboardBefore);
}

// A start-up that ends before the program runs says why and exits with the
// status scripts test for: 0 for the usage asked for, 1 for any failure.
TEST(VelquarinIntegration, AStartUpThatEndsEarlyPrintsWhyAndExitsZeroForHelpOneForAFailure) {
  const struct {
    std::vector<std::string> arguments;
    bool display;
    int status;
    const char* printed;
  } cases[] = {
      {{"--help"}, true, 0, "-h"},
      {{"--no-such-option"}, true, 1, "no-such-option"},
      {{"a-parameter"}, true, 1, "-h"},
      {{}, false, 1, "DISPLAY"},  // the toolkit cannot start
  };
  for (const auto& c : cases) {
    test::TempDir home;
    test::XvfbDisplay display;
    std::vector<std::string> argv = {VELQUARIN_PROGRAM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const std::string name = c.arguments.empty() ? "no display" : c.arguments[0];
    Child program(argv,
                  {{"DISPLAY", c.display ? display.name() : ""},
                   {"HOME", home.path().string()},
                   {"XDG_DATA_HOME", (home.path() / "data").string()},
                   {"XDG_RUNTIME_DIR", home.path().string()},
                   {"NO_AT_BRIDGE", "1"}},
                  home.path() / "out.txt");
    EXPECT_EQ(program.waitExit(20s), c.status) << name << ": " << readAll(home.path() / "out.txt");
    EXPECT_NE(readAll(home.path() / "out.txt").find(c.printed), std::string::npos)
        << name << ": " << readAll(home.path() / "out.txt");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "Velquarin" / "settings.txt")) << name;
  }
}

// A second copy on the display would type every phrase again: it must go at
// once, say why, and leave the first running.
TEST(VelquarinIntegration, ASecondCopyOnTheSameDisplayExitsAtOnceWithAMessage) {
  test::TempDir home;
  test::XvfbDisplay display;
  test::TrayPanel tray(display.name());
  const auto runtime = home.path() / "run";
  const auto env = programHome(home, display, runtime);
  Child first({VELQUARIN_PROGRAM}, env, home.path() / "first.out");
  const auto lockFile = runtime / "velquarin" / ("instance-" + display.name().substr(1));
  ASSERT_TRUE(waitForText([&] { return readAll(lockFile); }, "\n", 30s)) << readAll(home.path() / "first.out");
  // The first copy is past its start-up once it has rewritten its settings.
  ASSERT_TRUE(waitForText([&] { return readAll(home.path() / "data" / "Velquarin" / "settings.txt"); }, "engine", 60s));

  Child second({VELQUARIN_PROGRAM}, env, home.path() / "second.out");
  const int status = second.waitExit(10s);
  EXPECT_EQ(status, 1) << "-1: the second copy is still running";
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

// A run killed in the middle of a sentence leaves keycodes bound; the next
// start puts the keyboard mapping back before it types anything.
TEST(VelquarinIntegration, KeysLeftBoundByAKilledRunComeBackAtTheNextStart) {
  test::TempDir home;
  test::XvfbDisplay display;
  test::TrayPanel tray(display.name());
  const auto runtime = home.path() / "run";
  const auto env = programHome(home, display, runtime);
  test::TestWindow window(display.name());
  const std::string before = keyboardState(display.name());
  test::ChildProcess typist({VELQUARIN_TEST_TYPIST_PATH, "400"},
                            {{"DISPLAY", display.name()}, {"XDG_RUNTIME_DIR", runtime.string()}});
  ASSERT_EQ(typist.readLine(10s).value_or(""), "ready");
  std::string text;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 120; ++cp) core::appendUtf8(text, cp);
  ASSERT_TRUE(typist.write(text + "\n"));
  ASSERT_TRUE(
      waitForText([&] { return keyboardState(display.name()) == before ? std::string() : "bound"; }, "bound", 20s));
  kill(typist.pid(), SIGKILL);
  typist.stop();
  ASSERT_NE(keyboardState(display.name()), before);

  Child program({VELQUARIN_PROGRAM}, env, home.path() / "velquarin.out");
  EXPECT_TRUE(
      waitForText([&] { return keyboardState(display.name()) == before ? std::string("back") : ""; }, "back", 60s))
      << readAll(home.path() / "velquarin.out");
  // The mapping comes back early in the start-up; the program is past it once
  // it has rewritten its settings.
  ASSERT_TRUE(waitForText([&] { return readAll(home.path() / "data" / "Velquarin" / "settings.txt"); }, "engine", 60s))
      << readAll(home.path() / "velquarin.out");
  program.signal(SIGTERM);
  EXPECT_EQ(program.waitExit(30s), 0);
  EXPECT_EQ(keyboardState(display.name()), before);
}

}  // namespace
}  // namespace velquarin::app
