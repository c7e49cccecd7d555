/*
 * Runs the rewrite on one worker thread. submit, configure and clear change a single pending slot
 * under mutex_ and wake the worker. run takes the slot with a copy of the settings and calls
 * process, which posts the request, parses and judges the reply, then checks elapsed time and
 * focus before calling the apply callback. The destructor stops the loop, sets cancel_ so a post
 * in flight can end early, and joins the worker.
 */
#include "injection/rewriter.h"

#include <exception>
#include <string_view>

#include "core/log.h"
#include "core/text.h"
#include "injection/open_router.h"

namespace velquarin::injection {
namespace {

constexpr std::string_view logChannel = "rewrite";

// Fills in only post and foregroundWindow; clock and answerLimit already have member defaults.
RewriterEnvironment withDefaults(RewriterEnvironment environment) {
  if (!environment.post) {
    environment.post = [](const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                          const std::string& contentType, const std::atomic<bool>* cancel) {
      return core::httpPost(url, headers, body, contentType, cancel);
    };
  }
  if (!environment.foregroundWindow) {
    environment.foregroundWindow = [] { return injection::foregroundWindow(); };
  }
  return environment;
}

}  // namespace

Rewriter::Rewriter(RewriteApplyFn apply, RewriterEnvironment environment)
    : apply_(std::move(apply)), environment_(withDefaults(std::move(environment))) {
  // Started in the constructor body, after every member is initialised, since the thread reads
  // them at once.
  worker_ = std::thread([this] { run(); });
}

Rewriter::~Rewriter() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    hasPending_ = false;
  }
  // A dictation tool that is quitting must not wait out a slow service.
  cancel_.store(true);
  wake_.notify_all();
  worker_.join();
}

void Rewriter::configure(const core::RewriteSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    // Turning rewriting off drops the waiting request; one in flight continues with its own copy
    // of the settings.
    if (!settings_.enabled) hasPending_ = false;
  }
  wake_.notify_all();
}

void Rewriter::submit(RewriteRequest request) {
  {
    std::lock_guard lock(mutex_);
    // The key and model are checked only here; a later configure removes a waiting request only
    // when it turns rewriting off.
    if (!settings_.enabled || settings_.apiKey.empty() || settings_.model.empty()) return;
    pending_ = std::move(request);
    hasPending_ = true;
  }
  wake_.notify_all();
}

void Rewriter::clear() {
  std::lock_guard lock(mutex_);
  hasPending_ = false;
}

void Rewriter::run() {
  while (true) {
    RewriteRequest request;
    core::RewriteSettings settings;
    {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wakeups. Shutdown is checked before a request is
      // taken, so one still waiting at shutdown is never sent.
      wake_.wait(lock, [this] { return hasPending_ || !running_; });
      if (!running_) return;
      request = std::move(pending_);
      // The moved-from slot is reset explicitly to an empty request.
      pending_ = {};
      settings = settings_;
      hasPending_ = false;
    }
    // Exceptions, for example from building a body with invalid UTF-8, are logged so the worker
    // keeps serving later requests.
    try {
      process(request, settings);
    } catch (const std::exception& error) {
      core::logError(logChannel, "rewrite failed", core::logField("msg", error.what()));
    } catch (...) {
      core::logError(logChannel, "rewrite failed with a non-standard exception");
    }
  }
}

void Rewriter::process(const RewriteRequest& request, const core::RewriteSettings& settings) {
  if (request.text.empty()) return;
  // Nothing could ever be applied: do not spend the user's quota.
  if (request.window == kUnknownWindow) {
    core::logInfo(logChannel, "rewrite skipped — the focused window is unknown");
    return;
  }
  // The time is measured around the post only.
  const auto started = environment_.clock->now();
  const core::HttpResponse response =
      environment_.post(openRouterChatUrl(), openRouterHeaders(settings), buildRewriteBody(settings, request),
                        "application/json", &cancel_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(environment_.clock->now() - started);
  // Integer division truncates: 1,999,999 ns logs as 1 ms.
  const std::int64_t ms = elapsed.count() / 1'000'000;
  if (cancel_.load()) return;  // shutting down: nothing more to say or do

  if (response.status != 200) {
    core::logWarn(logChannel, "rewrite refused by the provider", core::logField("status", response.status),
                  core::logField("error", response.error), core::logField("ms", ms));
    return;
  }
  const std::string reply = parseRewriteReply(response.body);
  // The verdict is judged before lateness, so a late reply that would also be rejected logs its
  // verdict.
  const RewriteVerdict verdict = judgeRewrite(request.text, reply);
  if (verdict != RewriteVerdict::accepted) {
    core::logInfo(logChannel, "rewrite not applied", core::logField("why", rewriteVerdictName(verdict)),
                  core::logField("chars", reply.size()), core::logField("ms", ms));
    return;
  }
  if (elapsed > environment_.answerLimit) {
    core::logWarn(logChannel, "rewrite arrived too late to be applied", core::logField("ms", ms));
    return;
  }
  // The focus is read after the answer and compared with the window that had it when the text was
  // typed.
  const WindowId focused = environment_.foregroundWindow();
  if (focused == kUnknownWindow) {
    core::logInfo(logChannel, "rewrite dropped — the focused window is unknown", core::logField("ms", ms));
    return;
  }
  if (focused != request.window) {
    core::logInfo(logChannel, "rewrite dropped — the focused window changed", core::logField("ms", ms));
    return;
  }
  // The erase count is in code points, not bytes: "café" is 5 bytes but 4 characters.
  const std::size_t typedChars = core::codePointCount(request.text);
  // Without a callback the correction counts as not applied.
  const bool applied = apply_ ? apply_(request.sequence, typedChars, reply) : false;
  core::logInfo(logChannel, "rewrite", core::logField("applied", applied ? "yes" : "no"),
                core::logField("was", typedChars), core::logField("now", core::codePointCount(reply)),
                core::logField("ms", ms));
}

}  // namespace velquarin::injection
