// Everything that types goes through the typing desk: the delivery lock that
// serialises the pipelines' deliveries and the rewriter's corrections, the
// injector, what was typed into which window, the offer of each typed text
// for a rewrite, and the application of an accepted correction. A correction
// erases what was typed seconds ago, so it is applied only while nothing
// could have changed that text: no key or button press of the user since it
// was typed, the same window still focused, dictation not stopped. It also
// holds the text output and rewrite settings, which the GUI changes while
// the workers read them (the settings lock, always taken inside the
// delivery lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/typing_state.h"
#include "core/settings.h"
#include "injection/foreground_program.h"
#include "injection/injector.h"
#include "injection/rewrite_request.h"
#include "injection/user_input_monitor.h"

namespace velquarin::app {

// The rewriter as the desk reaches it.
struct RewriteHooks {
  std::function<void(injection::RewriteRequest)> submit;
  std::function<void()> clear;  // drops the request still waiting
};

struct TypingDeskSeams {
  std::function<injection::WindowId()> foregroundWindow;
  std::function<std::string()> foregroundAppName;
};

class TypingDesk {
 public:
  class Delivery;

  explicit TypingDesk(TypingDeskSeams seams);
  TypingDesk(const TypingDesk&) = delete;
  TypingDesk& operator=(const TypingDesk&) = delete;

  // Both wait for a delivery or correction in progress.
  void setInjector(std::unique_ptr<injection::IInjector> injector);
  void setRewriteHooks(RewriteHooks hooks);
  // Without a monitor that watches, no correction is ever applied.
  void setUserInputMonitor(std::shared_ptr<const injection::IUserInputMonitor> monitor);

  void setTextOutput(const core::TextOutputSettings& settings);
  core::TextOutputSettings textOutput();
  void setRewriteSettings(const core::RewriteSettings& settings);
  core::RewriteSettings rewriteSettings();

  // Takes the delivery lock for as long as the Delivery lives.
  Delivery beginDelivery();

  // Drops the rewrite request still waiting; one in flight goes on.
  void clearPendingRewrite();
  // Dictation stopped (mute, stop): a correction still on its way is dropped.
  void dropCorrections();

  // The rewriter's callback (its own thread): erases what was typed last and
  // types the correction, when nothing was typed since. Returns whether the
  // correction replaced it whole; an erase or a retype that stopped short
  // is logged and recorded as far as it went.
  bool applyRewrite(std::uint64_t sequence, std::size_t typedChars, const std::string& reply);

  TypingState snapshot();

  // The injector and the rewriter hooks go (shutdown).
  void release();

 private:
  void submitRewrite(const std::string& text, const std::string& language);
  std::uint64_t userPresses() const;
  // Why a correction of what was typed last must not be applied now; empty
  // when it may. Under the delivery lock, right before the erase.
  std::string reasonToSkip() const;

  TypingDeskSeams seams_;
  std::mutex deliveryMutex_;
  std::unique_ptr<injection::IInjector> injector_;
  RewriteHooks rewrite_;
  TypingState typing_;
  std::shared_ptr<const injection::IUserInputMonitor> userInput_;
  // The user's press count when the text a correction would replace began
  // to be typed: pending until the delivery records it.
  std::optional<std::uint64_t> pressesAtTypingStart_;
  std::uint64_t pressesBeforeLastTyped_ = 0;
  bool correctable_ = false;  // something was recorded since dictation last stopped

  std::mutex settingsMutex_;
  core::TextOutputSettings textOutput_;
  core::RewriteSettings rewriteSettings_;
};

// The text one utterance has put into the window so far. Both roads frame
// it alike: the prefix and the number before its first text, a blank between
// its pieces, the suffix after it; a text that shapes to nothing is not
// framed and counts for nothing.
struct TypedUtterance {
  std::string meant;  // shaped, numbered, pieces blank-joined; no prefix or suffix
  std::string typed;  // the leading part of `meant` that reached the window
  // Characters of its keystrokes, prefix and suffix included: those that
  // went out, and all.
  std::size_t sent = 0;
  std::size_t requested = 0;
  std::uint32_t pieces = 0;  // texts typed into it; 0: nothing came to type
};

// The "(N) " before each utterance of a run, N from 1, when numbering is on.
class UtteranceNumbers {
 public:
  explicit UtteranceNumbers(bool on = false) : on_(on) {}
  // The next utterance's number as typed; empty when numbering is off.
  std::string next();

 private:
  bool on_;
  std::uint64_t last_ = 0;
};

// What became of keystrokes of which `sent` of `requested` characters
// reached the window: "typed", "partly typed" or "not typed".
std::string_view typingOutcome(std::size_t sent, std::size_t requested);
// The same, and a warning "<what> not typed" or "<what> partly typed" with
// the characters sent and requested when not all of them went out.
std::string_view reportTyping(std::string_view what, std::size_t sent, std::size_t requested);
// An utterance's outcome: "empty" when nothing of it was to be typed, else
// reportTyping's for "utterance".
std::string_view reportUtterance(const TypedUtterance& utterance);

// One delivery under the delivery lock: what a pipeline types for an
// utterance, then the record of it.
class TypingDesk::Delivery {
 public:
  Delivery(Delivery&&) = default;

  // An engine's text as it is typed: removed characters, whitespace, case.
  std::string shape(std::string_view raw) const;
  // Types the keystrokes (nothing without an injector) and returns how many
  // of their characters, from the start, reached the window (see
  // IInjector::typeText). Every call counts as one typed thing, so a
  // correction of anything typed earlier is refused.
  std::size_t type(std::string_view keystrokes);
  // Records `text` (shaped, numbered, without prefix and suffix) and then
  // `suffix` as typed into the focused window, and offers the text for a
  // rewrite. Both are what of them reached the window, so that a correction
  // erases nothing else.
  void record(const std::string& text, std::string_view suffix, const std::string& language);

  // The framing of typed text, for both roads. Each shapes the engine's
  // text first; one that shapes to nothing is not typed, takes no number and
  // is left out of the utterance.
  //
  // An utterance typed in one go, as a batch phrase is: the prefix, the
  // number, the text and the suffix in one call of `type`, then the record of
  // what of it went out (nothing when nothing did).
  TypedUtterance typeUtterance(std::string_view raw, UtteranceNumbers& numbers, const std::string& language);
  // One piece of an utterance typed as it comes, as a live final is: the
  // first after the prefix and the number, every later one after a blank.
  // False when it shaped to nothing.
  bool typePiece(TypedUtterance& utterance, std::string_view raw, UtteranceNumbers& numbers);
  // The end of an utterance typed in pieces: the suffix, then the record.
  // Nothing when none of the utterance reached the window, as a suffix alone
  // would end text the window never got.
  void typeClosing(TypedUtterance& utterance, const std::string& language);

 private:
  friend class TypingDesk;
  explicit Delivery(TypingDesk& desk);
  // The engine's text shaped for typing; empty, and logged, when nothing of
  // it is left to type.
  std::string shapeToType(std::string_view raw) const;

  TypingDesk* desk_;
  std::unique_lock<std::mutex> lock_;
  core::TextOutputSettings shaping_;  // as it was when the delivery began
};

}  // namespace velquarin::app
