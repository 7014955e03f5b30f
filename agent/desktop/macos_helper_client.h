#pragma once

// The daemon's side of the desktop helper: starting it in the console user's session, replacing
// the helpers of a previous console user, connecting to its socket (checking who answers) and one
// request/response exchange. `DesktopHelperClient::query_helper_permissions` puts them together
// for the capability probe.
//
// Every call blocks the calling thread (external commands, socket waits bounded by the timings):
// run them from the blocking pool. A DesktopHelperClient may be used from several threads at
// once; the helper-owner slot is its only shared state, locked only to copy or replace it.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/desktop/console_user.h"
#include "agent/desktop/macos_helper.h"
#include "agent/desktop/macos_helper_messages.h"
#include "agent/process/child.h"
#include "shared/error.h"

namespace jorv {

// One connection to the helper, closed when this is destroyed.
class HelperConnection {
 public:
  explicit HelperConnection(Fd fd, std::size_t max_line)
      : fd_(std::move(fd)), reader_(fd_.get(), max_line) {}
  HelperConnection(HelperConnection&&) noexcept = default;
  HelperConnection& operator=(HelperConnection&&) noexcept = default;

  int fd() const { return fd_.get(); }
  HelperLineReader& reader() { return reader_; }

 private:
  Fd fd_;
  HelperLineReader reader_;
};

// Connects to the helper's socket and makes sure the process at the other end runs as `uid`.
// Fails at once when nothing listens there: "connecting to macOS desktop helper socket: {cause}".
Result<HelperConnection> connect_macos_helper(uid_t uid, const DesktopHelperSettings& settings);

// Writes one request line and reads one response line. `deadline` bounds the write and the read
// together; passing it is reported as `timed_out`.
IoResult<HelperResponse> helper_round_trip(HelperConnection& connection, const HelperRequest& request,
                                           Deadline deadline = std::nullopt);

// The pkill pattern that matches only this agent's desktop helpers: the executable's path,
// anchored and escaped, followed by the subcommand, and nothing else on the command line.
std::string stale_helper_pattern(std::string_view executable_path);

// A duration as the agent writes one in texts: "8s", "1.5s", "200ms", "750µs", "12ns".
std::string duration_debug(std::chrono::nanoseconds d);

class DesktopHelperClient {
 public:
  explicit DesktopHelperClient(DesktopHelperSettings settings) : settings_(std::move(settings)) {}

  const DesktopHelperSettings& settings() const { return settings_; }

  // Asks the console user's helper for its grants, starting or replacing the helper as needed.
  // Before it starts one, it ends the helpers of that user that still run (those of a previous
  // daemon process included), so one helper answers and none is left behind. Once `stop` is
  // requested the query starts no helper and gives up its waits at once.
  Result<PermissionState> query_helper_permissions(std::stop_token stop = {});

  // Ends `user`'s desktop helpers of this executable and removes the socket file. Never fails.
  void kill_stale_desktop_helpers(const ConsoleUser& user);
  // Starts a helper in `user`'s session without waiting for it; its pid comes back. The launcher
  // process is reaped in the background whenever it ends.
  Result<pid_t> spawn_desktop_helper(const ConsoleUser& user);

  // The user whose helper was last started and reached.
  std::optional<ConsoleUser> helper_owner() const;
  void set_helper_owner(std::optional<ConsoleUser> owner);

 private:
  Result<std::string> helper_executable() const;
  Result<HelperConnection> start_and_connect(const ConsoleUser& user, const std::stop_token& stop);

  DesktopHelperSettings settings_;
  mutable std::mutex owner_mu_;
  std::optional<ConsoleUser> owner_;
};

// The daemon's one client, with the default settings; lives for the whole process.
DesktopHelperClient& desktop_helper_client();

}  // namespace jorv
