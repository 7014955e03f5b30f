// The capability table, the screen-recording and accessibility checks, and the capabilities
// watcher.

#include "agent/desktop/capabilities.h"

#include <unistd.h>

#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/desktop/console_user.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "platform/permissions.h"

namespace jorv {
namespace {

namespace asio = boost::asio;

// Turns the desktop helper's answer about permissions into the capability record the server
// receives, and reports when that record changes. probe_macos_helper_capabilities queries the
// helper through its client and hands the outcome to capabilities_from_permissions, which fills a
// record for success and failure alike. capabilities_watcher repeats the probe it was given on the
// blocking pool and sends an update when capabilities_changed sees a difference. The remaining
// checks ask the platform directly, and those that fetch shareable content first require a known
// macOS version that is new enough.
const std::vector<std::string>& macos_transports() {
  static const std::vector<std::string> kTransports{"webrtc", "webcodecs", "relay"};
  return kTransports;
}

// A failed or empty shareable-content fetch means Screen Recording is missing.
Result<Unit> check_shareable_content() {
  auto count = platform::shareable_content_display_count();
  if (!count) {
    log::warn(kPlatformTarget, "ScreenCaptureKit capability probe failed", {log::kv("reason", count.error().full())});
    return fail(Error(std::string(kScreenRecordingRefusal)));
  }
  if (*count == 0) {
    log::warn(kPlatformTarget, "ScreenCaptureKit capability probe reported zero displays");
    return fail(Error(std::string(kScreenRecordingRefusal)));
  }
  return Unit{};
}

}  // namespace

void ScreenCaptureRequestLatch::request_once() {
  // Either branch uses up the flag, so when the request function is unavailable the debug line
  // also appears once per latch. Concurrent callers wait here until the first one has finished.
  std::call_once(once_, [] {
    if (platform::screen_capture_request_available()) {
      log::info(kPlatformTarget, "Requesting Screen Recording TCC permission via CGRequestScreenCaptureAccess");
      platform::request_screen_capture_access();
    } else {
      log::debug(kPlatformTarget, "Screen Recording not granted; CGRequestScreenCaptureAccess unavailable on this macOS build");
    }
  });
}

ScreenCaptureRequestLatch& process_screen_capture_request_latch() {
  static ScreenCaptureRequestLatch latch;
  return latch;
}

Result<Unit> probe_screen_recording(ScreenCaptureRequestLatch& latch) {
  std::optional<ProductVersion> version = macos_product_version();
  // A version that cannot be read is refused like an old one, so the "older version" text covers
  // both cases.
  if (!version || !at_least(*version, kMinimumMacosVersion)) {
    return fail(
        "macOS {}.{} or later is required for screen capture (ScreenCaptureKit); this Mac is running an older version.",
        kMinimumMacosVersion.major, kMinimumMacosVersion.minor);
  }
  // From 15 on the preflight decides first, and a refusal ends the check there. A granted
  // preflight still goes on to the content fetch, because zero displays count as a refusal too.
  // Version 14 skips this block and relies on the fetch alone.
  if (version->major >= kPreflightMajorVersion) {
    platform::ScreenCapturePreflight preflight = platform::preflight_screen_capture_access();
    if (!preflight.available) {
      log::warn(kPlatformTarget,
                "macOS >= 15.0 but CGPreflightScreenCaptureAccess symbol not found; falling back to SCShareableContent "
                "probe");
    } else if (!preflight.granted) {
      // The system request is raised on this path only; a failed or empty content fetch returns
      // the same refusal without it.
      latch.request_once();
      return fail(Error(std::string(kScreenRecordingRefusal)));
    }
  }
  return check_shareable_content();
}

uint32_t sc_display_count() {
  std::optional<ProductVersion> version = macos_product_version();
  if (!version || !at_least(*version, kMinimumMacosVersion)) return 0;
  auto count = platform::shareable_content_display_count();
  return count ? *count : 0;
}

std::string permission_summary() {
  std::optional<std::string> console = console_user_name();
  // root owns the console at the login window, so it is shown as nobody, just like an unknown
  // owner. Other system accounts are printed as they are, since console_user_name applies no
  // account rules.
  std::string console_text = console && *console != "root" ? *console : "<none>";
  std::optional<ProductVersion> version = macos_product_version();
  std::string_view capture =
      version && at_least(*version, kMinimumMacosVersion) ? "screencapturekit" : "unavailable(macos<12.3)";
  std::string_view accessibility = platform::accessibility_trusted() ? "granted" : "NOT granted";
  return fmt::format("macos: uid={}, console_user={}, capture={}, accessibility={}", ::getuid(), console_text, capture,
                     accessibility);
}

Result<Unit> require_accessibility(std::atomic<bool>& warned_once) {
  if (platform::accessibility_trusted()) return Unit{};
  // exchange sets the flag and returns its old value in one step, so of several threads refused at
  // once only one logs. Nothing here clears the flag after a later grant.
  if (!warned_once.exchange(true)) log::warn(kPlatformTarget, kAccessibilityRefusal);
  return fail(Error(std::string(kAccessibilityRefusal)));
}

RemoteDesktopCapabilities capabilities_from_permissions(const Result<PermissionState>& query) {
  RemoteDesktopCapabilities caps;
  // Set before the query is examined, so a record for an unreachable helper lists the transports
  // too; its other fields keep their defaults apart from the reason and the code.
  caps.supported_transports = macos_transports();
  if (!query) {
    caps.unavailable_reason = "macOS console-user desktop helper unavailable: " + query.error().full();
    caps.diagnostic_code = "macos.console_user_helper_unavailable";
    return caps;
  }
  const PermissionState& s = *query;
  // Capture needs a display as well as the grant. With both grants and display_count 0,
  // capture_available is false while permissions_granted is true.
  caps.capture_available = s.screen_recording && s.display_count > 0;
  caps.input_available = s.accessibility;
  caps.clipboard_available = true;
  caps.display_count = s.display_count;
  caps.permissions_granted = s.screen_recording && s.accessibility;
  caps.chunked_file_transfer = false;
  // Only one reason is reported. With both grants missing it is Screen Recording; the
  // Accessibility reason shows once that one is granted.
  if (!s.screen_recording) {
    caps.unavailable_reason =
        "macOS Screen Recording permission is not granted to Jorv Agent in the logged-in user's session.";
    caps.diagnostic_code = "macos.screen_recording_permission_required";
  } else if (!s.accessibility) {
    caps.unavailable_reason =
        "macOS Accessibility permission is not granted to Jorv Agent in the logged-in user's session.";
    caps.diagnostic_code = "macos.accessibility_permission_missing";
  }
  return caps;
}

RemoteDesktopCapabilities probe_macos_helper_capabilities(DesktopHelperClient& client, std::stop_token stop) {
  Result<PermissionState> query = client.query_helper_permissions(std::move(stop));
  // Only a helper that answered is replaced here; a failed query leaves the remembered owner
  // alone.
  if (query && !query->screen_recording) {
    log::debug(kMacosHelperTarget, "screen_recording not granted; killing helper so next probe picks up TCC changes");
    if (std::optional<ConsoleUser> user = console_user_uid()) client.kill_stale_desktop_helpers(*user);
    // With no owner remembered, the next query skips the reuse of a running helper and starts a
    // new one, even if no console user was found to kill for just now.
    client.set_helper_owner(std::nullopt);
  }
  return capabilities_from_permissions(query);
}

bool capabilities_changed(const RemoteDesktopCapabilities& before, const RemoteDesktopCapabilities& after) {
  // The reason text and diagnostic code are not compared, so two failed queries with different
  // errors count as unchanged and send nothing.
  return before.permissions_granted != after.permissions_granted ||
         before.capture_available != after.capture_available || before.display_count != after.display_count;
}

asio::awaitable<void> capabilities_watcher(std::string device_id, AgentMessageSink send, CapabilitiesProbe probe,
                                           async::BlockingPool::executor_type blocking,
                                           std::chrono::steady_clock::duration interval) {
  // The baseline is only remembered, not sent; the first update needs a later probe that differs
  // from it.
  RemoteDesktopCapabilities last = co_await async::run_blocking(blocking, probe);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // The interval starts after the previous probe and send have ended, so a slow probe stretches
    // the cycle and probes never overlap.
    pause.expires_after(interval);
    co_await pause.async_wait(asio::use_awaitable);
    RemoteDesktopCapabilities next = co_await async::run_blocking(blocking, probe);
    if (!capabilities_changed(last, next)) continue;
    log::info(kRunTarget, "macOS capabilities changed — sending CapabilitiesUpdate",
              {log::kv("was_granted", next.permissions_granted), log::kv("capture_available", next.capture_available),
               log::kv("display_count", static_cast<uint64_t>(next.display_count))});
    // The message takes a copy of next, because next becomes the new baseline once the send has
    // succeeded.
    AgentMessage update = agent_msg::CapabilitiesUpdate{device_id, next, Envelope::now()};
    if (!co_await send(std::move(update))) co_return;
    last = std::move(next);
  }
}

}  // namespace jorv
