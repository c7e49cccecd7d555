// The microphone list from the PulseAudio server, asked on the calling thread
// with a private mainloop so that no capture state is involved.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <string>
#include <vector>

#include "audio/input_device.h"
#include "core/log.h"

namespace velquarin::audio {
namespace {

constexpr std::string_view kChannel = "pulseDevices";
// The tray menu waits for this list on the GUI thread: a server that does
// not answer gets this long for the connection and all the questions together.
constexpr std::chrono::milliseconds kListingBudget{1000};

struct Listing {
  bool serverDone = false;
  bool sourcesDone = false;
  std::string defaultSource;
  struct Source {
    std::string name;
    std::string description;
    bool isMonitor = false;
  };
  std::vector<Source> sources;
};

class PrivateLoop {
 public:
  PrivateLoop() : loop_(pa_mainloop_new()), deadline_(std::chrono::steady_clock::now() + kListingBudget) {}
  ~PrivateLoop() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) {
      pa_mainloop_free(loop_);
    }
  }
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;

  // Connects; false (with the error code in `error`) when the server is absent.
  bool connect(int& error) {
    if (loop_ == nullptr) {
      error = PA_ERR_INTERNAL;
      return false;
    }
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Velquarin");
    if (context_ == nullptr) {
      error = PA_ERR_INTERNAL;
      return false;
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = pa_context_errno(context_);
      return false;
    }
    const bool settled = runUntil([this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
    });
    if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      error = settled ? pa_context_errno(context_) : PA_ERR_TIMEOUT;
      return false;
    }
    return true;
  }

  pa_context* context() const { return context_; }

  // Runs the loop until `done` holds, the listing's deadline passes or the
  // loop fails.
  template <class Done>
  bool runUntil(Done done) {
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

 private:
  pa_mainloop* loop_;
  const std::chrono::steady_clock::time_point deadline_;
  pa_context* context_ = nullptr;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (info != nullptr && info->default_source_name != nullptr) {
    listing->defaultSource = info->default_source_name;
  }
  listing->serverDone = true;
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol != 0 || info == nullptr) {
    listing->sourcesDone = true;
    return;
  }
  Listing::Source source;
  source.name = info->name != nullptr ? info->name : "";
  source.description = info->description != nullptr ? info->description : "";
  source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
  listing->sources.push_back(std::move(source));
}

// Runs one query; an operation that did not finish is cancelled.
template <class Done>
bool finish(PrivateLoop& loop, pa_operation* op, Done done) {
  if (op == nullptr) {
    return false;
  }
  const bool finished = loop.runUntil(done);
  if (!finished) {
    pa_operation_cancel(op);
  }
  pa_operation_unref(op);
  return finished;
}

}  // namespace

std::vector<InputDevice> listInputDevices() {
  PrivateLoop loop;
  int error = 0;
  if (!loop.connect(error)) {
    core::logWarn(kChannel, "pa_context_connect failed", core::logField("hr", error));
    return {};
  }
  Listing listing;
  // Without an answer no entry is flagged as the default.
  finish(loop, pa_context_get_server_info(loop.context(), &onServerInfo, &listing), [&] { return listing.serverDone; });
  if (!finish(loop, pa_context_get_source_info_list(loop.context(), &onSourceInfo, &listing),
              [&] { return listing.sourcesDone; })) {
    // A listing cut short still holds the sources it had reached.
  }

  std::vector<InputDevice> devices;
  devices.reserve(listing.sources.size());
  for (const Listing::Source& source : listing.sources) {
    if (source.isMonitor || source.name.empty()) {
      continue;
    }
    devices.push_back(
        {source.name, source.description, !listing.defaultSource.empty() && source.name == listing.defaultSource});
  }
  return devices;
}

}  // namespace velquarin::audio
