/*
 * Runs one of the two test window programs as a child process and talks to it over its line
 * protocol. The constructor starts the chosen program with its own DISPLAY and input-method
 * settings, then parses its "ready <id> <pid>" line. Each query writes one command line and waits
 * up to ten seconds for one answer line. It throws when the child is gone or does not answer.
 * text() turns the hex answer back into the raw UTF-8 bytes.
 */
#include "support/test_window.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace velquarin::test {
namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(10);

// Reads two hex digits at a time, and a trailing odd digit is ignored: "41424" gives "AB".
std::string unhex(const std::string& digits) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace

std::string TestWindow::executableName() {
  return std::filesystem::path(VELQUARIN_TEST_WINDOW_PATH).filename().string();
}

TestWindow::TestWindow(const std::string& displayName, Kind kind) {
  const std::string program = kind == Kind::gtk ? VELQUARIN_TEST_GTK_FIELD_PATH : VELQUARIN_TEST_WINDOW_PATH;
  // GTK's own input method, not whatever the machine's session would load.
  program_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{program},
      std::map<std::string, std::string>{
          {"DISPLAY", displayName}, {"GTK_IM_MODULE", "gtk-im-context-simple"}, {"NO_AT_BRIDGE", "1"}},
      /*quiet=*/kind == Kind::gtk);
  const auto ready = program_->readLine(kAnswerTimeout);
  std::istringstream words(ready.value_or(""));
  std::string word;
  // A missing or malformed ready line leaves windowId_ at 0, which the check below treats as
  // failure.
  words >> word >> windowId_ >> pid_;
  if (word != "ready" || windowId_ == 0) {
    throw std::runtime_error(program + " did not come up on " + displayName);
  }
}

TestWindow::~TestWindow() { program_->stop(); }

std::string TestWindow::ask(const std::string& command) {
  if (!program_->write(command + "\n")) {
    throw std::runtime_error("the test window is gone");
  }
  const auto answer = program_->readLine(kAnswerTimeout);
  if (!answer) {
    throw std::runtime_error("the test window did not answer \"" + command + "\"");
  }
  return *answer;
}

std::string TestWindow::text() {
  const std::string answer = ask("text");
  // Accepts both "text <hex>" and a bare "text". In either case substr(5) skips the "text "
  // prefix, and anything shorter yields an empty string.
  if (answer.rfind("text ", 0) != 0 && answer != "text") {
    throw std::runtime_error("unexpected answer from the test window: " + answer);
  }
  return answer.size() > 5 ? unhex(answer.substr(5)) : std::string();
}

void TestWindow::clear() { ask("clear"); }

void TestWindow::focus() { ask("focus"); }

}  // namespace velquarin::test
