#pragma once

// Starting one remote helper for one session and making sure the connection it makes back is
// that helper's: a loopback listener on a free port, a one-shot token in the helper's
// environment, the spawn as the console user in the console user's session, the connection back,
// the token line and the session's request as the first line to the helper.
//
// `spawn_remote_helper` blocks (the console-user lookup and the spawn): it runs on the blocking
// pool. `start_console_helper` runs on the I/O thread and waits for the spawn on the pool. Every
// failure after the spawn ends the helper's process group; the event loop reaps it once it ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/base/secret.h"
#include "agent/process/child.h"
#include "agent/remote/daemon/helper_process.h"
#include "agent/remote/daemon/helper_settings.h"
#include "agent/remote/link/helper_link.h"
#include "agent/remote/link/line_reader.h"
#include "shared/error.h"
#include "shared/server_message.h"

namespace jorv {

inline constexpr std::string_view kRemoteHelperSubcommand = "remote-helper";
inline constexpr std::string_view kNoConsoleUser = "no interactive console user is available for macOS remote desktop";

// Starts the helper as the console user with `token` in its environment and the command line
// `remote-helper --connect 127.0.0.1:PORT --device-id ID`; its standard streams go to the null
// device but for standard error (helper_stderr). Blocking.
Result<std::unique_ptr<HelperProcessHandle>> spawn_remote_helper(const RemoteHelperLaunch& launch,
                                                                 std::string_view device_id,
                                                                 const SecretString& token, uint16_t port);

// The helper log opened for the helper's standard error: only an existing regular file with one
// link owned by `uid`, opened for appending without following a final symbolic link (and without
// blocking on a FIFO planted there); none otherwise. Never creates the file.
std::optional<Fd> helper_stderr(const std::string& path, uid_t uid);

struct StartedHelper {
  std::unique_ptr<HelperProcessHandle> process;
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
  // On the helper's lines, just after its token line (what came after it is buffered there).
  LineReader reader;
};

// The whole hand-shake. Any local process may connect to the listener: connections that do not
// send the token first are logged and closed while the wait for the helper's own goes on (for
// `connect_back`, each connection given `authenticate` for its token line). Errors, each ending
// the session: "binding helper loopback listener: …", "spawning remote-desktop helper process: …",
// "helper did not connect back within 15s", and when connections came but none sent the token,
// why the last one failed: "accepting helper connection: …", "helper did not authenticate in
// time", "reading helper auth line: …", "helper closed before authenticating", "helper sent an
// invalid auth token"; then "sending request to helper: …".
boost::asio::awaitable<Result<StartedHelper>> start_console_helper(const RemoteHelperContext& ctx,
                                                                   std::string device_id, ServerMessage request);

}  // namespace jorv
