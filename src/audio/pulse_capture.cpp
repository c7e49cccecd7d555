#include "audio/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "audio/warning_limiter.h"
#include "core/log.h"

namespace velquarin::audio {
namespace {

constexpr std::string_view kChannel = "pulseCapture";
// A local server answers in milliseconds; past this it is treated as absent.
constexpr pa_usec_t kServerAnswerUsec = 5 * PA_USEC_PER_SEC;
// The server drops recorded audio once this much waits for the client; with
// no real-time scheduling a loaded machine can hold the capture thread up for
// well over 100 ms, and every such drop would cut words out of a phrase.
constexpr pa_usec_t kBufferUsec = 1000 * PA_USEC_PER_MSEC;
// Packets of 30 ms: a frame is 32 ms anyway, and each wake-up of the client
// costs more than the processing (10 ms packets cost twice the CPU).
constexpr pa_usec_t kFragmentUsec = 30 * PA_USEC_PER_MSEC;

bool isGone(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }

class PulseBackend final : public CaptureBackend {
 public:
  explicit PulseBackend(core::Clock& clock) : clock_(clock) {}
  ~PulseBackend() override { end(); }

  std::string_view logChannel() const override { return kChannel; }

  bool begin(Events events) override {
    events_ = std::move(events);
    cancelled_ = false;
    {
      std::lock_guard lock(dataMutex_);
      dataReady_ = false;
    }
    std::lock_guard lifetime(lifetimeMutex_);
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) {
      core::logError(kChannel, "supervisor: pa_threaded_mainloop_new failed",
                     core::logField("hr", int{PA_ERR_INTERNAL}));
      return false;
    }
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
      core::logError(kChannel, "supervisor: pa_threaded_mainloop_start failed",
                     core::logField("hr", int{PA_ERR_INTERNAL}));
      pa_threaded_mainloop_free(mainloop_);
      mainloop_ = nullptr;
      return false;
    }
    return true;
  }

  void end() override {
    std::lock_guard lifetime(lifetimeMutex_);
    if (mainloop_ == nullptr) {
      return;
    }
    pa_threaded_mainloop_lock(mainloop_);
    releaseStream();
    releaseContext();
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
  }

  std::optional<OpenedDevice> openDevice(const std::string& id) override {
    pa_threaded_mainloop_lock(mainloop_);
    std::optional<OpenedDevice> device = openLocked(id);
    openingDefault_.clear();
    if (!device) {
      releaseStream();
    } else {
      openWarnings_ = WarningLimiter{};  // a later failure is news again
    }
    pa_threaded_mainloop_unlock(mainloop_);
    return device;
  }

  void closeDevice() override {
    if (mainloop_ == nullptr) {
      return;
    }
    pa_threaded_mainloop_lock(mainloop_);
    releaseStream();
    pa_threaded_mainloop_unlock(mainloop_);
  }

  ReadResult readPackets(int timeoutMs, const PacketSink& sink) override {
    {
      std::unique_lock lock(dataMutex_);
      dataCondition_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return dataReady_ || cancelled_.load(); });
      dataReady_ = false;
    }
    if (cancelled_) {
      return ReadResult::ok;
    }
    pa_threaded_mainloop_lock(mainloop_);
    const ReadResult result = drainLocked(sink);
    pa_threaded_mainloop_unlock(mainloop_);
    return result;
  }

  void interrupt() override {
    {
      std::lock_guard lock(dataMutex_);
      cancelled_ = true;
    }
    dataCondition_.notify_all();
    // The capture thread may be taking the mainloop down right now.
    std::lock_guard lifetime(lifetimeMutex_);
    if (mainloop_ != nullptr && !pa_threaded_mainloop_in_thread(mainloop_)) {
      pa_threaded_mainloop_lock(mainloop_);
      pa_threaded_mainloop_signal(mainloop_, 0);
      pa_threaded_mainloop_unlock(mainloop_);
    }
  }

 private:
  struct SourceAnswer {
    pa_threaded_mainloop* mainloop = nullptr;
    bool done = false;
    bool found = false;
    std::string description;
    bool isMonitor = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
  };
  struct ServerAnswer {
    pa_threaded_mainloop* mainloop = nullptr;
    bool done = false;
    bool found = false;
    std::string defaultSource;
  };

  // A failed open is retried every second: the same warning again within a
  // minute says nothing new.
  template <class... Fields>
  void openWarning(std::string_view message, const Fields&... fields) {
    const std::string line = core::joinLogFields(message, fields...);
    if (openWarnings_.allow(line, clock_.now())) core::logWarn(kChannel, line);
  }

  // --- everything below runs with the mainloop lock held ---

  std::optional<OpenedDevice> openLocked(const std::string& id) {
    if (!ensureContext()) {
      return std::nullopt;
    }
    std::string sourceName = id;
    if (id.empty()) {
      ServerAnswer server;
      server.mainloop = mainloop_;
      pa_operation* op = pa_context_get_server_info(context_, &PulseBackend::onServerInfo, &server);
      if (!finish(op, [&] { return server.done; }) || !server.found) {
        openWarning("openDevice: pa_context_get_server_info failed", core::logField("hr", lastError()));
        return std::nullopt;
      }
      if (server.defaultSource.empty()) {
        openWarning("openDevice: pa_context_get_server_info failed", core::logField("hr", int{PA_ERR_NOENTITY}));
        return std::nullopt;
      }
      sourceName = server.defaultSource;
      openingDefault_ = sourceName;
    }

    SourceAnswer source;
    source.mainloop = mainloop_;
    pa_operation* op =
        pa_context_get_source_info_by_name(context_, sourceName.c_str(), &PulseBackend::onSourceInfo, &source);
    if (!finish(op, [&] { return source.done; }) || !source.found) {
      openWarning("openDevice: pa_context_get_source_info_by_name failed", core::logField("id", sourceName),
                  core::logField("hr", lastError(PA_ERR_NOENTITY)));
      return std::nullopt;
    }
    // With no microphone the server makes an output's monitor the default;
    // recording that would type whatever the speakers play.
    if (id.empty() && source.isMonitor) {
      openWarning("openDevice: default source is a monitor, not a microphone",
                  core::logField("device", source.description));
      return std::nullopt;
    }

    pa_sample_spec spec = source.spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    const int rate = static_cast<int>(spec.rate);
    const int channels = static_cast<int>(spec.channels);
    const pa_channel_map* map = pa_channel_map_valid(&source.map) ? &source.map : nullptr;
    stream_ = pa_sample_spec_valid(&spec) ? pa_stream_new(context_, "Dictation microphone", &spec, map) : nullptr;
    if (stream_ == nullptr) {
      openWarning("openDevice: pa_stream_new failed", core::logField("device", source.description),
                  core::logField("hr", lastError(PA_ERR_INVALID)));
      return std::nullopt;
    }
    pa_stream_set_state_callback(stream_, &PulseBackend::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseBackend::onStreamRead, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferUsec, &spec));
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    const bool connected = pa_stream_connect_record(stream_, sourceName.c_str(), &attr, flags) == 0 &&
                           wait([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) &&
                           pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (!connected) {
      openWarning("openDevice: pa_stream_connect_record failed", core::logField("device", source.description),
                  core::logField("hr", lastError()), core::logField("rate", rate),
                  core::logField("channels", channels));
      return std::nullopt;
    }
    frameBytes_ = pa_frame_size(&spec);
    openedSource_ = sourceName;
    recording_ = true;
    return OpenedDevice{source.description, rate, channels};
  }

  ReadResult drainLocked(const PacketSink& sink) {
    if (stream_ == nullptr || context_ == nullptr || pa_context_get_state(context_) != PA_CONTEXT_READY ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return ReadResult::lost;
    }
    for (;;) {
      const std::size_t readable = pa_stream_readable_size(stream_);
      if (readable == static_cast<std::size_t>(-1)) {
        return ReadResult::lost;
      }
      if (readable == 0) {
        return ReadResult::ok;
      }
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        core::logWarn(kChannel, "pa_stream_peek failed", core::logField("hr", lastError()));
        return ReadResult::ok;
      }
      if (bytes == 0) {
        return ReadResult::ok;
      }
      // A hole (no data, some length) is audio the server never had: silence.
      const bool more = sink(static_cast<const float*>(data), bytes / frameBytes_);
      pa_stream_drop(stream_);
      if (!more) {
        return ReadResult::ok;
      }
    }
  }

  bool ensureContext() {
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
      return true;
    }
    // A failed context cannot reconnect; a server restart needs a new one.
    releaseContext();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Velquarin");
    if (context_ == nullptr) {
      openWarning("openDevice: pa_context_new failed", core::logField("hr", int{PA_ERR_INTERNAL}));
      return false;
    }
    pa_context_set_state_callback(context_, &PulseBackend::onContextState, this);
    // No autospawn: a capture retrying every second must never start servers.
    const bool ready = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) == 0 && wait([this] {
                         const pa_context_state_t state = pa_context_get_state(context_);
                         return state == PA_CONTEXT_READY || isGone(state);
                       }) &&
                       pa_context_get_state(context_) == PA_CONTEXT_READY;
    if (!ready) {
      openWarning("openDevice: pa_context_connect failed", core::logField("hr", lastError()));
      releaseContext();
      return false;
    }
    pa_context_set_subscribe_callback(context_, &PulseBackend::onSubscription, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    return true;
  }

  // Waits for `done` (signalled by a callback), a time-out or a stop.
  template <class Done>
  bool wait(Done done) {
    timedOut_ = false;
    pa_time_event* timer =
        pa_context_rttime_new(context_, pa_rtclock_now() + kServerAnswerUsec, &PulseBackend::onTimer, this);
    while (!done() && !timedOut_ && !cancelled_) {
      pa_threaded_mainloop_wait(mainloop_);
    }
    if (timer != nullptr) {
      pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
    }
    return done();
  }

  // Waits for an operation; one that did not finish is cancelled.
  template <class Done>
  bool finish(pa_operation* op, Done done) {
    if (op == nullptr) {
      return false;
    }
    const bool finished = wait(done);
    if (!finished) {
      pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return finished;
  }

  int lastError(int fallback = PA_ERR_UNKNOWN) const {
    if (timedOut_) {
      return PA_ERR_TIMEOUT;
    }
    const int error = context_ != nullptr ? pa_context_errno(context_) : 0;
    return error != 0 ? error : fallback;
  }

  void releaseStream() {
    recording_ = false;
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
        pa_stream_disconnect(stream_);
      }
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }

  void releaseContext() {
    releaseStream();
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }

  void wakeReader() {
    {
      std::lock_guard lock(dataMutex_);
      dataReady_ = true;
    }
    dataCondition_.notify_all();
  }

  // --- libpulse callbacks, on the mainloop thread with its lock held ---

  static void onContextState(pa_context* context, void* self) {
    auto* backend = static_cast<PulseBackend*>(self);
    if (isGone(pa_context_get_state(context))) {
      backend->wakeReader();
    }
    pa_threaded_mainloop_signal(backend->mainloop_, 0);
  }

  static void onStreamState(pa_stream* stream, void* self) {
    auto* backend = static_cast<PulseBackend*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      backend->wakeReader();
    }
    pa_threaded_mainloop_signal(backend->mainloop_, 0);
  }

  static void onStreamRead(pa_stream*, std::size_t, void* self) { static_cast<PulseBackend*>(self)->wakeReader(); }

  static void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* backend = static_cast<PulseBackend*>(self);
    backend->timedOut_ = true;
    pa_threaded_mainloop_signal(backend->mainloop_, 0);
  }

  static void onServerInfo(pa_context*, const pa_server_info* info, void* answer) {
    auto* server = static_cast<ServerAnswer*>(answer);
    if (info != nullptr) {
      server->found = true;
      server->defaultSource = info->default_source_name != nullptr ? info->default_source_name : "";
    }
    server->done = true;
    pa_threaded_mainloop_signal(server->mainloop, 0);
  }

  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* answer) {
    auto* source = static_cast<SourceAnswer*>(answer);
    if (eol != 0 || info == nullptr) {
      source->done = true;
      pa_threaded_mainloop_signal(source->mainloop, 0);
      return;
    }
    source->found = true;
    source->description = info->description != nullptr ? info->description : "";
    source->isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    source->spec = info->sample_spec;
    source->map = info->channel_map;
  }

  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* self) {
    auto* backend = static_cast<PulseBackend*>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      // Sources coming and going matter; their volume and state changes do not.
      if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        if (backend->events_.deviceChanged) {
          backend->events_.deviceChanged();
        }
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      if (pa_operation* op = pa_context_get_server_info(context, &PulseBackend::onServerEvent, self)) {
        pa_operation_unref(op);
      }
    }
  }

  // A server change counts as a default change only when the default source
  // is another than the one being recorded. Answers that were already on
  // their way while a source opened describe what that open has seen.
  static void onServerEvent(pa_context*, const pa_server_info* info, void* self) {
    auto* backend = static_cast<PulseBackend*>(self);
    if (info == nullptr) {
      return;
    }
    const std::string current = info->default_source_name != nullptr ? info->default_source_name : "";
    if (!backend->recording_) {
      // The default moved while it was being opened: the open took the old one.
      if (!backend->openingDefault_.empty() && current != backend->openingDefault_) {
        if (backend->events_.defaultChanged) backend->events_.defaultChanged();
        return;
      }
      // Nothing open: a new default may be the microphone a retry waits for.
      if (backend->events_.deviceChanged) {
        backend->events_.deviceChanged();
      }
      return;
    }
    if (current == backend->openedSource_) {
      return;
    }
    if (backend->events_.defaultChanged) {
      backend->events_.defaultChanged();
    }
    backend->wakeReader();
  }

  core::Clock& clock_;
  WarningLimiter openWarnings_;  // capture thread only
  Events events_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::size_t frameBytes_ = sizeof(float);
  std::string openedSource_;
  std::string openingDefault_;  // the default source an open in progress took
  bool recording_ = false;      // a stream is open and ready
  bool timedOut_ = false;

  // Guards the creation and destruction of the mainloop against interrupt(),
  // the one call made from another thread. Taken before the mainloop lock.
  std::mutex lifetimeMutex_;
  std::atomic<bool> cancelled_{false};
  std::mutex dataMutex_;
  std::condition_variable dataCondition_;
  bool dataReady_ = false;
};

}  // namespace

PulseCapture::PulseCapture() : CaptureSupervisor(makePulseBackend()) {}

std::unique_ptr<CaptureBackend> makePulseBackend(core::Clock& clock) { return std::make_unique<PulseBackend>(clock); }

std::unique_ptr<IAudioCapture> makePulseCapture() { return std::make_unique<PulseCapture>(); }

}  // namespace velquarin::audio
