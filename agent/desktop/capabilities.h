#pragma once

// What remote desktop can do on this Mac and why not, as the server must know it before an
// operator opens a session: the desktop helper's grants turned into RemoteDesktopCapabilities, a
// watcher that reports changes, and the permission checks that run in the console user's session
// (inside the desktop helper and the remote helper).
//
// Every call but the watcher blocks (external commands, the helper exchange): run it from the
// blocking pool. They may run concurrently; they share only the helper client's owner slot. The
// watcher is a task of its connection session: it runs each probe on the pool and a cancelled
// watcher stops the probe in flight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/collect/os_version.h"
#include "agent/desktop/macos_helper_client.h"
#include "agent/desktop/macos_helper_messages.h"
#include "platform/permissions.h"
#include "shared/agent_message.h"
#include "shared/error.h"
#include "shared/remote_desktop.h"

namespace jorv {

inline constexpr std::string_view kScreenRecordingRefusal = platform::kScreenRecordingRefusalText;
inline constexpr std::string_view kAccessibilityRefusal = platform::kAccessibilityRefusalText;

// The first release whose Screen Recording check must ask the preflight function (ScreenCaptureKit
// alone no longer tells); ScreenCaptureKit itself starts at kMinimumMacosVersion (os_version.h).
inline constexpr uint32_t kPreflightMajorVersion = 15;

// The once-only latch of the system's Screen Recording request: it is raised at most once per
// latch. The process has one (request_screen_capture_once); tests use their own.
class ScreenCaptureRequestLatch {
 public:
  void request_once();

 private:
  std::once_flag once_;
};
ScreenCaptureRequestLatch& process_screen_capture_request_latch();
inline void request_screen_capture_once() { process_screen_capture_request_latch().request_once(); }

// The Screen Recording check of the desktop helper; the error is kScreenRecordingRefusal or the
// version requirement, never the underlying fetch error (that one is logged).
Result<Unit> probe_screen_recording(ScreenCaptureRequestLatch& latch = process_screen_capture_request_latch());
// Displays in freshly fetched shareable content; 0 before 12.3, with an unknown version or when
// the fetch fails.
uint32_t sc_display_count();

// "macos: uid=501, console_user=alice, capture=screencapturekit, accessibility=granted".
std::string permission_summary();

// The Accessibility gate of the input injector. `warned_once` belongs to the sink: the refusal
// is logged the first time only, and returned every time.
Result<Unit> require_accessibility(std::atomic<bool>& warned_once);

// The capabilities the daemon announces for a permission query's outcome. Pure.
RemoteDesktopCapabilities capabilities_from_permissions(const Result<PermissionState>& query);

// Asks the console user's desktop helper and builds the record; never fails. A helper without
// Screen Recording is killed and forgotten, so the next probe meets a fresh process that sees a
// grant made in the meantime. Once `stop` is requested the probe starts no helper and returns at
// once with the helper reported unavailable.
RemoteDesktopCapabilities probe_macos_helper_capabilities(DesktopHelperClient& client = desktop_helper_client(),
                                                          std::stop_token stop = {});

// A blocking probe that gives up when its token is stopped.
using CapabilitiesProbe = std::function<RemoteDesktopCapabilities(std::stop_token)>;
// Queues one report on the connection's outbound queue, waiting for room; false when the queue is
// closed (the session is gone).
using AgentMessageSink = std::function<boost::asio::awaitable<bool>(AgentMessage)>;

// Whether two probe results differ in what the server is told about.
bool capabilities_changed(const RemoteDesktopCapabilities& before, const RemoteDesktopCapabilities& after);

// Probes once for a baseline, then after every `interval` probes again and sends
// `capabilities_update` when the result changed. Each probe runs on `blocking`. Ends when a send
// finds the queue closed, or when the task is cancelled: a probe in flight is then stopped and
// waited for, so nothing of the watcher runs once the task has ended.
boost::asio::awaitable<void> capabilities_watcher(std::string device_id, AgentMessageSink send, CapabilitiesProbe probe,
                                                  async::BlockingPool::executor_type blocking,
                                                  std::chrono::steady_clock::duration interval);

}  // namespace jorv
