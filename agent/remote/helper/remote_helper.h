#pragma once

// agent/remote/helper/ is the remote helper's process: this subcommand, its session tasks, the
// handlers of the session's later commands and the input dispatch. It may use remote/link/,
// media/ (with media/webrtc/ and media/input/), files/, desktop/ and the building blocks, never
// remote/daemon/.
//
// The `remote-helper` subcommand: the process the daemon starts in the console user's session, as
// that user, for one remote-desktop session. It connects back to the daemon's loopback port, sends
// its one-shot token, then serves the session on that one connection: a read loop handles the
// daemon's lines one at a time (the session request starts the session task, later commands apply
// input, control, display selection and clipboard reads inline), and one writer sends every
// report back. It exits on the session's end, the daemon's close or the end of the connection.
//
// Runs on the helper's I/O thread; input injection and the clipboard wait on `pool`.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/base/secret.h"
#include "agent/media/webrtc/webrtc_stack.h"
#include "shared/error.h"

namespace jorv {

// The token from the environment, which no longer holds it afterwards. Error without one (an empty
// one too): the helper must not connect without it.
Result<SecretString> take_helper_token();

struct RemoteHelperOptions {
  std::string connect;    // "127.0.0.1:PORT" as the daemon passes it
  std::string device_id;  // written into every report
  SecretString token;
  async::BlockingPool* pool = nullptr;  // the runtime's; outlives the helper
  media::webrtc::WebRtcStackFactory webrtc_stack;  // empty: the production stack
};

// Success after a clean exit; errors: "connecting back to service at {}", "sending auth token",
// a read error of the connection.
boost::asio::awaitable<Result<Unit>> run_remote_helper(RemoteHelperOptions options);

}  // namespace jorv
