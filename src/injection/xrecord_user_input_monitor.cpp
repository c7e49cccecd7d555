// Counting the user's presses through the RECORD extension.
//
// A context records, from every client, the core device events KeyPress to
// ButtonPress, the XTEST FakeInput requests and the NoOperation requests. A
// FakeInput press sent by one of this process's typing connections (see
// own_x_connections.h) is followed at once by the device event it makes;
// that event is the program's own and is not counted. Every other press is
// the user's, whether it came from a keyboard, a mouse or another program's
// synthetic input.
//
// Reading the count first makes a round trip (GetInputFocus) on the
// monitor's own control connection and waits until the recording has
// reached that request, so that every press the server handled before the
// call has been counted. A request with a reply is needed: the server sends
// recorded data on when it flushes output to some client.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/extensions/xtestproto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "injection/own_x_connections.h"
#include "injection/user_input_monitor.h"
#include "injection/x11_error_trap.h"

namespace velquarin::injection {
namespace {

constexpr std::string_view logChannel = "xrecordMonitor";
// How long a reading waits for the recording to catch up with the server.
constexpr auto kCatchUpLimit = std::chrono::milliseconds(500);

class XRecordUserInputMonitor final : public IUserInputMonitor {
 public:
  explicit XRecordUserInputMonitor(const std::string& displayName) {
    const char* name = displayName.empty() ? nullptr : displayName.c_str();
    control_ = XOpenDisplay(name);
    data_ = XOpenDisplay(name);
    if (control_ == nullptr || data_ == nullptr) {
      core::logWarn(logChannel, "XOpenDisplay failed — the user's own presses cannot be watched",
                    core::logField("display", std::string(XDisplayName(name))));
      closeDisplays();
      return;
    }
    int major = 0;
    int minor = 0;
    int xtestOpcode = 0;
    int firstEvent = 0;
    int firstError = 0;
    if (!XRecordQueryVersion(control_, &major, &minor) ||
        !XQueryExtension(control_, XTestExtensionName, &xtestOpcode, &firstEvent, &firstError)) {
      core::logWarn(logChannel, "RECORD or XTEST extension missing — the user's own presses cannot be watched");
      closeDisplays();
      return;
    }
    xtestOpcode_ = xtestOpcode;
    controlBase_ = clientResourceBase(control_);
    trapX11Errors(control_);
    trapX11Errors(data_);

    XRecordRange* ranges[2] = {XRecordAllocRange(), XRecordAllocRange()};
    ranges[0]->device_events.first = KeyPress;
    ranges[0]->device_events.last = ButtonPress;
    ranges[0]->core_requests.first = X_GetInputFocus;
    ranges[0]->core_requests.last = X_GetInputFocus;
    ranges[1]->ext_requests.ext_major.first = static_cast<unsigned char>(xtestOpcode);
    ranges[1]->ext_requests.ext_major.last = static_cast<unsigned char>(xtestOpcode);
    ranges[1]->ext_requests.ext_minor.first = X_XTestFakeInput;
    ranges[1]->ext_requests.ext_minor.last = X_XTestFakeInput;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, ranges, 2);
    XFree(ranges[0]);
    XFree(ranges[1]);
    XSync(control_, False);
    if (context_ == 0 || x11RequestsFailed(control_)) {
      core::logWarn(logChannel, "XRecordCreateContext failed — the user's own presses cannot be watched");
      closeDisplays();
      return;
    }
    thread_ = std::thread([this] { record(); });
    // Watching starts with the first record the server sends.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return started_ || ended_; }) || ended_) {
      lock.unlock();
      stop();
      core::logWarn(logChannel, "XRecordEnableContext failed — the user's own presses cannot be watched");
    }
  }

  ~XRecordUserInputMonitor() override { stop(); }

  std::uint64_t userPressCount() const override {
    if (!isWatching()) return presses_.load();
    std::lock_guard reading(readMutex_);
    const std::uint64_t mark = ++marksSent_;
    XSync(control_, False);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kCatchUpLimit, [&] { return marksSeen_ >= mark || ended_; });
    return presses_.load();
  }

  bool isWatching() const override { return thread_.joinable() && !ended_.load(); }

 private:
  static void onRecord(XPointer closure, XRecordInterceptData* data) {
    reinterpret_cast<XRecordUserInputMonitor*>(closure)->handle(data);
    XRecordFreeData(data);
  }

  void handle(const XRecordInterceptData* data) {
    if (data->category == XRecordStartOfData) {
      std::lock_guard lock(mutex_);
      started_ = true;
      changed_.notify_all();
      return;
    }
    if (data->category == XRecordEndOfData) return;
    if (data->data == nullptr || data->data_len == 0) return;
    const unsigned char* bytes = data->data;
    if (data->category == XRecordFromServer) {
      const int type = bytes[0] & 0x7F;
      if (type != KeyPress && type != ButtonPress) return;
      if (ownPressesPending_ > 0) {
        --ownPressesPending_;
      } else {
        ++presses_;
      }
      return;
    }
    if (data->category != XRecordFromClient) return;
    // Whatever follows a request other than the one that made it is not ours.
    ownPressesPending_ = 0;
    if (bytes[0] == X_GetInputFocus) {
      if (data->id_base == controlBase_) {
        std::lock_guard lock(mutex_);
        ++marksSeen_;
        changed_.notify_all();
      }
      return;
    }
    if (bytes[0] == xtestOpcode_ && bytes[1] == X_XTestFakeInput && data->data_len * 4 >= 8) {
      const int type = bytes[4];
      if ((type == KeyPress || type == ButtonPress) && isSyntheticInputClient(control_, data->id_base)) {
        ownPressesPending_ = 1;
      }
    }
  }

  void record() {
    try {
      if (!XRecordEnableContext(data_, context_, onRecord, reinterpret_cast<XPointer>(this))) {
        core::logWarn(logChannel, "XRecordEnableContext failed");
      }
    } catch (const std::exception& e) {
      core::logError(logChannel, "recording stopped", core::logField("msg", e.what()));
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void stop() {
    if (thread_.joinable()) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      thread_.join();
    }
    if (context_ != 0 && control_ != nullptr) {
      XRecordFreeContext(control_, context_);
      context_ = 0;
    }
    closeDisplays();
  }

  void closeDisplays() {
    for (Display** display : {&control_, &data_}) {
      if (*display != nullptr) {
        untrapX11Errors(*display);
        XCloseDisplay(*display);
        *display = nullptr;
      }
    }
  }

  Display* control_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
  int xtestOpcode_ = 0;
  XID controlBase_ = 0;
  std::thread thread_;

  // Touched on the recording thread only.
  int ownPressesPending_ = 0;

  std::atomic<std::uint64_t> presses_{0};
  std::atomic<bool> ended_{false};
  // One reading at a time: it uses the control connection.
  mutable std::mutex readMutex_;
  mutable std::uint64_t marksSent_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool started_ = false;
  std::uint64_t marksSeen_ = 0;
};

}  // namespace

std::unique_ptr<IUserInputMonitor> makeXRecordUserInputMonitor(const std::string& displayName) {
  return std::make_unique<XRecordUserInputMonitor>(displayName);
}

}  // namespace velquarin::injection
