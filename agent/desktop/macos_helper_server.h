#pragma once

// The desktop helper: the agent started as `macos-desktop-helper` inside the console user's
// session, where that user's Screen Recording and Accessibility grants apply. It serves one Unix
// socket, owner-only, answering one HelperResponse line per HelperRequest line, connections
// strictly one at a time, until a `shutdown` request.
//
// The server runs on the thread that calls `serve` and blocks it; it owns its listener, the
// current connection and the session-id set, so nothing is locked.

#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/desktop/macos_helper.h"
#include "agent/desktop/macos_helper_messages.h"
#include "agent/process/child.h"
#include "platform/app_nap.h"
#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kDesktopHelperAppNapReason = "Jorv Agent desktop helper";
inline constexpr std::string_view kRemoteHelperAppNapReason = "Jorv Agent remote desktop session";

// Keeps App Nap off for as long as the returned activity lives; both helper processes call it
// first thing.
platform::AppNapActivity suppress_app_nap(std::string_view reason);

// The user's clipboard through pbpaste and pbcopy. A pbpaste that ends unsuccessfully gives no
// text; one that cannot start is "running pbpaste: {cause}".
Result<std::optional<std::string>> clipboard_read();
Result<Unit> clipboard_write(std::string_view text);

// Serves one request; every failure becomes an `error` response.
HelperResponse handle_helper_request(const HelperRequest& request, std::unordered_set<std::string>& session_ids);

// One compact JSON line; `deadline` bounds the whole write (reported as `timed_out`).
IoResult<Unit> write_helper_response(int fd, const HelperResponse& response, Deadline deadline = std::nullopt);

class DesktopHelperServer {
 public:
  // Replaces whatever stands at the socket path and listens there, owner-only from the start.
  static Result<DesktopHelperServer> bind(const DesktopHelperSettings& settings);

  // Serves connections until a `shutdown` request has been answered (success; the socket file is
  // then removed) or a fatal error (bind, accept, read or write; the socket file stays). A client
  // that stays silent past the idle limit, or does not take a response within the write limit,
  // is dropped and the next one served.
  Result<Unit> serve();

  const std::string& socket_path() const { return settings_.socket_path; }

 private:
  DesktopHelperServer(DesktopHelperSettings settings, Fd listener)
      : settings_(std::move(settings)), listener_(std::move(listener)) {}
  enum class ConnectionEnd { Closed, Shutdown };
  Result<ConnectionEnd> serve_connection(Fd connection);

  DesktopHelperSettings settings_;
  Fd listener_;
  std::unordered_set<std::string> session_ids_;
};

// The body of the `macos-desktop-helper` subcommand.
Result<Unit> serve_macos_desktop_helper(const DesktopHelperSettings& settings);

}  // namespace jorv
