/*
 * Runs one capture thread per start over a pluggable backend. start stops any earlier run, clears
 * the shared flags and launches supervise, which begins the backend with events that wake the
 * thread. superviseDevices then opens the requested or default source, drains its packets through
 * the processor into the queue, and reopens or retries until a stop. The consumer reads that queue
 * through popFrame on its own thread. stopRequested and wake are shared under wakeMutex,
 * deviceName under stateMutex, and stop must end every wait before it joins.
 */
#include "audio/capture_supervisor.h"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "audio/frame_queue.h"
#include "audio/packet_processor.h"
#include "core/log.h"

namespace velquarin::audio {
namespace {

std::string requestedText(const std::string& id) { return id.empty() ? "(default)" : id; }

}  // namespace

struct CaptureSupervisor::Impl {
  // Members initialise in declaration order, so backend is set before its logChannel is read, and
  // queue and channel exist before the processor takes them.
  Impl(std::unique_ptr<CaptureBackend> b, core::Clock& c, ThreadLauncher l)
      : backend(std::move(b)),
        clock(c),
        launch(std::move(l)),
        channel(backend->logChannel()),
        queue(clock),
        processor(queue, channel) {}

  std::unique_ptr<CaptureBackend> backend;
  core::Clock& clock;
  ThreadLauncher launch;
  std::string channel;

  // running is true from a successful launch until stop has joined; stopRequested ends every loop
  // and wait on the capture thread.
  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};
  // Set from the backend's event thread and consumed by captureLoop, which treats a change as a
  // lost device when following the default source.
  std::atomic<bool> defaultChanged{false};
  std::thread supervisor;
  std::string requestedId;

  FrameQueue queue;
  PacketProcessor processor;

  std::mutex wakeMutex;
  std::condition_variable wakeCondition;
  // Guarded by wakeMutex. It is set by an event or a stop and cleared after each wait, so an event
  // that came while capturing makes the next retry wait return at once.
  bool wake = false;

  mutable std::mutex stateMutex;
  std::string deviceName;

  std::function<void(CaptureStatus)> statusCallback;
  std::function<void()> hardReconnectCallback;

  // Capture thread only.
  std::optional<core::Clock::TimePoint> noDeviceSince;  // first failed open of this start
  // Set when the callback fires. noDeviceSince is only set by the first failed open, and a
  // successful open clears it, so the callback runs at most once per start.
  bool hardReconnectRequested = false;

  void stop();
  void wakeSupervisor();
  void waitForWake(int ms);
  void notifyStatus(CaptureStatus status) {
    if (statusCallback) {
      statusCallback(status);
    }
  }
  void supervise();
  void superviseDevices();
  bool captureLoop();  // true when the device was lost, false on a stop
};

void CaptureSupervisor::Impl::wakeSupervisor() {
  {
    std::lock_guard lock(wakeMutex);
    wake = true;
  }
  wakeCondition.notify_all();
}

void CaptureSupervisor::Impl::waitForWake(int ms) {
  std::unique_lock lock(wakeMutex);
  // The wait ends at ms, or earlier on a device event or a stop.
  clock.waitFor(lock, wakeCondition, std::chrono::milliseconds(ms), [this] { return wake || stopRequested.load(); });
  wake = false;
}

void CaptureSupervisor::Impl::stop() {
  // Nothing was launched, or it was already stopped, so there is no thread to join.
  if (!running) {
    return;
  }
  // The stop flag is raised under each mutex whose waiter tests it, so that a
  // waiter between its test and its wait cannot sleep through it.
  {
    std::lock_guard lock(wakeMutex);
    stopRequested = true;
    wake = true;
  }
  wakeCondition.notify_all();
  // Makes a popFrame waiter return now. The backend interrupt ends a pending readPackets or server
  // wait, so the join below cannot hang on either.
  queue.setStopping(true);
  backend->interrupt();
  if (supervisor.joinable()) {
    supervisor.join();
  }
  // Cleared only after the join, so a start that follows cannot find the old thread still running.
  running = false;
  core::logInfo(channel, "stopped");
}

void CaptureSupervisor::Impl::supervise() {
  bool begun = false;
  try {
    CaptureBackend::Events events;
    events.deviceChanged = [this] { wakeSupervisor(); };
    events.defaultChanged = [this] {
      defaultChanged = true;
      wakeSupervisor();
    };
    // A failed begin returns before begun is set, so end is never called for it.
    if (!backend->begin(std::move(events))) {
      return;
    }
    begun = true;
    superviseDevices();
  } catch (const std::exception& e) {
    core::logError(channel, "capture thread ended on an exception", core::logField("msg", e.what()));
  } catch (...) {
    core::logError(channel, "capture thread ended on a non-standard exception");
  }
  // Close and end run after an exception too, since the events must stop before the thread goes.
  if (begun) {
    backend->closeDevice();
    backend->end();
    core::logInfo(channel, "supervisor stopped");
  }
}

void CaptureSupervisor::Impl::superviseDevices() {
  noDeviceSince.reset();
  hardReconnectRequested = false;
  bool first = true;
  while (!stopRequested) {
    // Cleared before the open, so only a default change after this open makes captureLoop reopen.
    defaultChanged = false;
    std::optional<OpenedDevice> device = backend->openDevice(requestedId);
    if (device) {
      {
        std::lock_guard lock(stateMutex);
        deviceName = device->name;
      }
      processor.configure(device->rate, device->channels);
      noDeviceSince.reset();
      hardReconnectRequested = false;
      notifyStatus(CaptureStatus::connected);
      if (first) {
        core::logInfo(channel, "connected", core::logField("device", device->name),
                      core::logField("rate", device->rate), core::logField("channels", device->channels));
      } else {
        core::logInfo(channel, "audio device reconnected", core::logField("device", device->name));
      }
      const bool lost = captureLoop();
      backend->closeDevice();
      // captureLoop returns false only on a stop.
      if (!lost) {
        break;
      }
      core::logWarn(channel, "audio device lost - reconnecting", core::logField("device", device->name));
      notifyStatus(CaptureStatus::unavailable);
      first = false;
      // The reopen is logged as a reconnect, not as the first connect, and it follows after 250 ms
      // or at the next device event.
      waitForWake(kLostRetryMs);
    } else if (first) {
      core::logWarn(channel, "no input device - waiting for one to appear",
                    core::logField("requested", requestedText(requestedId)));
      notifyStatus(CaptureStatus::unavailable);
      noDeviceSince = clock.now();
      hardReconnectRequested = false;
      first = false;
      // The 10 s count starts here and nowhere else.
      waitForWake(kRetryMs);
    } else {
      // Only an outage that began with this start's first attempt gives up;
      // a device lost later is retried for as long as the capture runs.
      if (!hardReconnectRequested && noDeviceSince &&
          clock.now() - *noDeviceSince > std::chrono::milliseconds(kHardReconnectAfterMs)) {
        core::logWarn(channel, "device still unavailable - requesting hard reconnect",
                      core::logField("requested", requestedText(requestedId)),
                      core::logField("ms", kHardReconnectAfterMs));
        hardReconnectRequested = true;
        if (hardReconnectCallback) {
          hardReconnectCallback();
        }
      }
      waitForWake(kRetryMs);
    }
  }
}

bool CaptureSupervisor::Impl::captureLoop() {
  const PacketSink sink = [this](const float* samples, std::size_t frames) {
    // An empty packet is skipped. Returning false once a stop is requested makes the backend stop
    // draining.
    if (frames != 0) {
      processor.process(samples, frames);
    }
    return !stopRequested;
  };
  while (!stopRequested) {
    // Only an empty id follows the default. Returning true goes through the lost path, which
    // reports unavailable and reopens the new default after the retry wait.
    if (requestedId.empty() && defaultChanged.exchange(false)) {
      return true;
    }
    if (backend->readPackets(kPacketWaitMs, sink) == ReadResult::lost) {
      return true;
    }
  }
  return false;
}

CaptureSupervisor::CaptureSupervisor(std::unique_ptr<CaptureBackend> backend, core::Clock& clock,
                                     ThreadLauncher launch) {
  if (!launch) {
    // Without a launcher the thread is a plain std::thread.
    launch = [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
  impl_ = std::make_unique<Impl>(std::move(backend), clock, std::move(launch));
}

// Joins the capture thread before impl_, which that thread uses, is destroyed.
CaptureSupervisor::~CaptureSupervisor() { impl_->stop(); }

void CaptureSupervisor::start(std::string deviceId) {
  Impl& s = *impl_;
  // At most one capture thread exists. Frames queued by the previous run are not cleared.
  s.stop();
  s.requestedId = std::move(deviceId);
  {
    std::lock_guard lock(s.wakeMutex);
    s.stopRequested = false;
    s.wake = false;
  }
  s.defaultChanged = false;
  // popFrame waits again after a stop had made it return at once.
  s.queue.setStopping(false);
  core::logInfo(s.channel, "starting", core::logField("requested", requestedText(s.requestedId)));
  // Running only once the thread exists: a failed launch leaves a capture
  // that stop() correctly treats as idle.
  s.supervisor = s.launch([&s] { s.supervise(); });
  s.running = true;
}

void CaptureSupervisor::stop() { impl_->stop(); }

bool CaptureSupervisor::isRunning() const { return impl_->running; }

AudioFrame CaptureSupervisor::popFrame(int timeoutMs) { return impl_->queue.pop(timeoutMs); }

std::string CaptureSupervisor::deviceName() const {
  // deviceName is written on the capture thread, so reads take the same mutex.
  std::lock_guard lock(impl_->stateMutex);
  return impl_->deviceName;
}

void CaptureSupervisor::setStatusCallback(std::function<void(CaptureStatus)> callback) {
  // Set without a lock, so it must come before start, while no capture thread reads it.
  impl_->statusCallback = std::move(callback);
}

void CaptureSupervisor::setHardReconnectCallback(std::function<void()> callback) {
  impl_->hardReconnectCallback = std::move(callback);
}

}  // namespace velquarin::audio
