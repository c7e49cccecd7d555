/*
 * Serialises everything typed into the focused window and decides whether a rewrite may replace
 * it. A Delivery holds deliveryMutex_ for its whole life and shapes text with the settings read at
 * its start. It types through the injector, records in typing_ what got through, and submits that
 * text for rewriting. applyRewrite takes the same lock, checks the sequence, the user's presses
 * and the focused window, then erases the old text and types the correction. Settings sit under
 * their own settingsMutex_.
 */
#include "app/typing_desk.h"

#include "core/log.h"
#include "core/text.h"
#include "injection/text_shaping.h"

namespace velquarin::app {

namespace {
constexpr std::string_view kChannel = "velquarinApp";
}

TypingDesk::TypingDesk(TypingDeskSeams seams) : seams_(std::move(seams)) {}

void TypingDesk::setInjector(std::unique_ptr<injection::IInjector> injector) {
  std::lock_guard lock(deliveryMutex_);
  injector_ = std::move(injector);
}

void TypingDesk::setRewriteHooks(RewriteHooks hooks) {
  std::lock_guard lock(deliveryMutex_);
  rewrite_ = std::move(hooks);
}

void TypingDesk::setUserInputMonitor(std::shared_ptr<const injection::IUserInputMonitor> monitor) {
  std::lock_guard lock(deliveryMutex_);
  userInput_ = std::move(monitor);
}

void TypingDesk::setTextOutput(const core::TextOutputSettings& settings) {
  std::lock_guard lock(settingsMutex_);
  textOutput_ = settings;
}

core::TextOutputSettings TypingDesk::textOutput() {
  std::lock_guard lock(settingsMutex_);
  return textOutput_;
}

void TypingDesk::setRewriteSettings(const core::RewriteSettings& settings) {
  std::lock_guard lock(settingsMutex_);
  rewriteSettings_ = settings;
}

core::RewriteSettings TypingDesk::rewriteSettings() {
  std::lock_guard lock(settingsMutex_);
  return rewriteSettings_;
}

TypingDesk::Delivery TypingDesk::beginDelivery() { return Delivery(*this); }

void TypingDesk::clearPendingRewrite() {
  // The hook is copied under the lock and called outside it, so the rewriter's clear never runs
  // while deliveryMutex_ is held.
  std::function<void()> clear;
  {
    std::lock_guard lock(deliveryMutex_);
    clear = rewrite_.clear;
  }
  if (clear) clear();
}

void TypingDesk::dropCorrections() {
  std::lock_guard lock(deliveryMutex_);
  correctable_ = false;
  pressesAtTypingStart_.reset();
}

std::uint64_t TypingDesk::userPresses() const { return userInput_ ? userInput_->userPressCount() : 0; }

// Called with deliveryMutex_ held. An empty result means the correction may go ahead. An unknown
// focused window never matches, even when the last window was unknown too.
std::string TypingDesk::reasonToSkip() const {
  if (!correctable_) return "dictation was stopped";
  if (!userInput_ || !userInput_->isWatching()) return "the user's key presses cannot be watched";
  if (userPresses() != pressesBeforeLastTyped_) return "the user pressed a key or button since it was typed";
  const injection::WindowId focused = seams_.foregroundWindow ? seams_.foregroundWindow() : injection::kUnknownWindow;
  if (focused == injection::kUnknownWindow || focused != typing_.lastWindow) return "the focused window changed";
  return {};
}

// Called from record under deliveryMutex_. The sequence is typedCounter after this text, which
// applyRewrite compares to reject replies that arrive too late.
void TypingDesk::submitRewrite(const std::string& text, const std::string& language) {
  if (!rewrite_.submit) return;
  injection::RewriteRequest request;
  request.text = text;
  request.language = language;
  request.priorContext = priorContextFor(typing_, text);
  if (rewriteSettings().sendAppName && seams_.foregroundAppName) request.appName = seams_.foregroundAppName();
  request.window = typing_.lastWindow;
  request.sequence = typing_.typedCounter;
  rewrite_.submit(std::move(request));
}

// Reached through the callback that the rewriter link installs. Returns true only when the whole
// correction, suffix included, was typed.
bool TypingDesk::applyRewrite(std::uint64_t sequence, std::size_t /*typedChars*/, const std::string& reply) {
  std::lock_guard lock(deliveryMutex_);
  if (!injector_) return false;
  // Every typing since the request bumps typedCounter. A reply to text 5 is therefore dropped once
  // text 6 has been typed.
  if (sequence != typing_.typedCounter) {
    core::logInfo(kChannel, "correction skipped", core::logField("reason", "more was typed since"));
    return false;
  }
  const core::TextOutputSettings shaping = textOutput();
  const std::string corrected = injection::shapeTypedText(reply, shaping);
  // The reply is shaped like dictated text. A reply that shapes to nothing, or to exactly what is
  // on screen, types nothing.
  if (corrected.empty() || corrected == typing_.lastTyped) return false;
  if (const std::string reason = reasonToSkip(); !reason.empty()) {
    core::logInfo(kChannel, "correction skipped", core::logField("reason", reason));
    return false;
  }
  // A later correction of this same text is measured against presses counted from now.
  pressesBeforeLastTyped_ = userPresses();
  // Counted from what reached the window, in the injector's unit (one
  // BackSpace per character on X11); the sequence test above makes
  // lastTyped the request's text.
  const std::size_t toErase = eraseCount(typing_.lastTyped) + eraseCount(typing_.lastSuffix);
  const std::size_t erased = injector_->deleteBefore(toErase);
  // The erase alone has changed the screen, so the counter moves even when nothing is retyped. Any
  // reply still in flight for the old text is then dropped.
  ++typing_.typedCounter;
  if (erased < toErase) {
    // Typed now, the correction would land after what is left of the text.
    eraseFromLastTyped(typing_, erased);
    core::logWarn(kChannel, "correction not typed — the erase stopped short", core::logField("sent", erased),
                  core::logField("requested", toErase));
    return false;
  }
  const std::string keystrokes = corrected + shaping.typedSuffix;
  const std::size_t requested = core::codePointCount(keystrokes);
  const std::size_t sent = injector_->typeText(keystrokes);
  // Records only what reached the window. If 10 of the 12 characters of corrected went out,
  // lastTyped holds those 10 and lastSuffix stays empty.
  replaceLastTyped(typing_, std::string(leadingCharacters(corrected, sent)));
  typing_.lastSuffix = leadingCharacters(shaping.typedSuffix, charactersPast(sent, corrected));
  return reportTyping("correction", sent, requested) == "typed";
}

TypingState TypingDesk::snapshot() {
  std::lock_guard lock(deliveryMutex_);
  return typing_;
}

// Afterwards, a late reply returns false and a delivery's type sends nothing.
void TypingDesk::release() {
  std::lock_guard lock(deliveryMutex_);
  rewrite_ = {};
  injector_.reset();
}

// ---------------------------------------------------------------- Delivery

TypingDesk::Delivery::Delivery(TypingDesk& desk)
    : desk_(&desk), lock_(desk.deliveryMutex_), shaping_(desk.textOutput()) {}

std::string TypingDesk::Delivery::shape(std::string_view raw) const { return injection::shapeTypedText(raw, shaping_); }

// Every call bumps typedCounter, even with empty keystrokes or no injector, which outdates any
// pending correction. Only the first call of an utterance sets the press baseline, and record
// clears it.
std::size_t TypingDesk::Delivery::type(std::string_view keystrokes) {
  // Read before the keys go out: a press of the user that races them counts
  // against the correction, never for it.
  if (!desk_->pressesAtTypingStart_) desk_->pressesAtTypingStart_ = desk_->userPresses();
  ++desk_->typing_.typedCounter;
  return desk_->injector_ ? desk_->injector_->typeText(keystrokes) : 0;
}

// Runs once per finished utterance. It remembers the text and window for a correction and takes
// the baseline set by the first type, or the current count if none was set. It then hands the text
// to the rewriter.
void TypingDesk::Delivery::record(const std::string& text, std::string_view suffix, const std::string& language) {
  const injection::WindowId window =
      desk_->seams_.foregroundWindow ? desk_->seams_.foregroundWindow() : injection::kUnknownWindow;
  updateTypingContext(desk_->typing_, text, window);
  desk_->typing_.lastSuffix = suffix;
  desk_->pressesBeforeLastTyped_ = desk_->pressesAtTypingStart_.value_or(desk_->userPresses());
  desk_->pressesAtTypingStart_.reset();
  desk_->correctable_ = true;
  desk_->submitRewrite(text, language);
}

std::string TypingDesk::Delivery::shapeToType(std::string_view raw) const {
  std::string text = shape(raw);
  // Framed, nothing would type the prefix and suffix, or a blank, around no words.
  if (text.empty()) core::logInfo(kChannel, "text dropped (nothing left to type)", core::logField("chars", raw.size()));
  return text;
}

// Types a whole utterance in one go: prefix, number, text and suffix. With prefix "> " and 3 of 10
// keystrokes sent, pastPrefix is 1 and typed is the first character of text. Nothing is recorded
// when nothing was sent.
TypedUtterance TypingDesk::Delivery::typeUtterance(std::string_view raw, UtteranceNumbers& numbers,
                                                   const std::string& language) {
  TypedUtterance utterance;
  const std::string shaped = shapeToType(raw);
  if (shaped.empty()) return utterance;
  const std::string text = numbers.next() + shaped;
  const std::string keystrokes = shaping_.typedPrefix + text + shaping_.typedSuffix;
  utterance.meant = text;
  utterance.pieces = 1;
  utterance.requested = core::codePointCount(keystrokes);
  utterance.sent = type(keystrokes);
  const std::size_t pastPrefix = charactersPast(utterance.sent, shaping_.typedPrefix);
  utterance.typed = leadingCharacters(text, pastPrefix);
  if (utterance.sent > 0) {
    record(utterance.typed, leadingCharacters(shaping_.typedSuffix, charactersPast(pastPrefix, text)), language);
  }
  return utterance;
}

// Adds one piece of a streamed utterance. The first piece carries the prefix and the number; later
// pieces are joined by a space. The suffix and the record wait for typeClosing. Returns false when
// the piece shapes to nothing.
bool TypingDesk::Delivery::typePiece(TypedUtterance& utterance, std::string_view raw, UtteranceNumbers& numbers) {
  const std::string shaped = shapeToType(raw);
  if (shaped.empty()) return false;
  std::string lead;  // typed before the piece, not part of what a correction replaces
  std::string body;  // the piece as typed after the utterance's earlier pieces
  if (utterance.pieces == 0) {
    lead = shaping_.typedPrefix;
    body = numbers.next() + shaped;
  } else {
    body = " " + shaped;
  }
  const std::size_t sent = type(lead + body);
  utterance.sent += sent;
  utterance.requested += core::codePointCount(lead) + core::codePointCount(body);
  ++utterance.pieces;
  utterance.meant += body;
  // Keystrokes spent on the prefix are subtracted first, so only the body counts toward typed.
  utterance.typed += leadingCharacters(body, charactersPast(sent, lead));
  return true;
}

void TypingDesk::Delivery::typeClosing(TypedUtterance& utterance, const std::string& language) {
  if (utterance.sent == 0) return;
  const std::string& suffix = shaping_.typedSuffix;
  const std::size_t suffixSent = type(suffix);
  utterance.sent += suffixSent;
  utterance.requested += core::codePointCount(suffix);
  record(utterance.typed, leadingCharacters(suffix, suffixSent), language);
}

// Counts up per object, giving "(1) ", "(2) " and so on. When off, it adds nothing.
std::string UtteranceNumbers::next() {
  if (!on_) return {};
  return "(" + std::to_string(++last_) + ") ";
}

std::string_view typingOutcome(std::size_t sent, std::size_t requested) {
  if (sent >= requested) return "typed";
  return sent == 0 ? "not typed" : "partly typed";
}

std::string_view reportTyping(std::string_view what, std::size_t sent, std::size_t requested) {
  const std::string_view outcome = typingOutcome(sent, requested);
  if (sent < requested) {
    core::logWarn(kChannel, std::string(what) + " " + std::string(outcome), core::logField("sent", sent),
                  core::logField("requested", requested));
  }
  return outcome;
}

// An utterance whose pieces all shaped to nothing reports "empty" rather than a typing failure.
std::string_view reportUtterance(const TypedUtterance& utterance) {
  if (utterance.pieces == 0) return "empty";
  return reportTyping("utterance", utterance.sent, utterance.requested);
}

}  // namespace velquarin::app
