// The optional correction of typed text by a language model.
//
// The application submits each typed text; one worker thread sends it to the
// rewrite service, judges the answer and, when the correction is accepted,
// came back in time and the same window still has the focus, hands it to the
// apply callback (on the worker thread), which erases and retypes. At most one
// request waits: a newer one replaces it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "injection/foreground_program.h"
#include "injection/rewrite_request.h"

namespace velquarin::injection {

// (sequence, typedChars: the characters (code points) of the request's text,
// which is what the erase must remove, reply) -> whether it erased and retyped.
using RewriteApplyFn = std::function<bool(std::uint64_t sequence, std::size_t typedChars, const std::string& reply)>;

// What the Rewriter reaches outside itself; every member has a working default.
struct RewriterEnvironment {
  using PostFn = std::function<core::HttpResponse(const std::string& url, const std::vector<std::string>& headers,
                                                  const std::string& body, const std::string& contentType,
                                                  const std::atomic<bool>* cancel)>;
  PostFn post;                                 // default: core::httpPost
  std::function<WindowId()> foregroundWindow;  // default: the X11 focus
  core::Clock* clock = &core::steadyClock();   // times the answer; outlives the Rewriter
  // A correction that took longer than this is not applied (exactly the
  // limit is still in time).
  std::chrono::nanoseconds answerLimit = std::chrono::seconds(8);
};

class Rewriter {
 public:
  // Starts the worker thread (std::system_error when it cannot be started).
  explicit Rewriter(RewriteApplyFn apply, RewriterEnvironment environment = {});
  // Cancels a request in flight at once and joins the worker. Must not run
  // on the worker thread (that is, not from the apply callback).
  ~Rewriter();
  Rewriter(const Rewriter&) = delete;
  Rewriter& operator=(const Rewriter&) = delete;

  // Settings for the requests taken from now on; rewrite off drops the one waiting.
  void configure(const core::RewriteSettings& settings);
  // Keeps the request (replacing the one waiting) when rewriting is on and has
  // a key and a model; otherwise drops it. Never waits for the worker.
  void submit(RewriteRequest request);
  // Drops the waiting request; one in flight goes on.
  void clear();

 private:
  void run();
  void process(const RewriteRequest& request, const core::RewriteSettings& settings);

  RewriteApplyFn apply_;
  RewriterEnvironment environment_;
  std::mutex mutex_;
  std::condition_variable wake_;
  core::RewriteSettings settings_;
  RewriteRequest pending_;
  bool hasPending_ = false;
  bool running_ = true;
  std::atomic<bool> cancel_{false};  // ends the request in flight when set
  std::thread worker_;
};

}  // namespace velquarin::injection
