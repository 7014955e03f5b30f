#pragma once

// The daemon's side of a running remote helper's connection, as three detached tasks:
// - the writer turns the server's later commands for the session (the helper's command queue)
//   into lines to the helper;
// - the reader turns the helper's lines into reports for the server's outbound queue, keeps the
//   helper's input diagnostics for the daemon's log, and makes sure the server hears of the
//   session's end: a helper whose stream ends without a `remote_desktop_closed` gets one built;
// - for relay and WebCodecs sessions, the forwarder reports the console session's state.
//
// The helper runs as the console user, so its lines are outside input to root's connection: the
// reader hands on only the kinds its transport sends, and only with the session's own id and the
// configured device id; anything else is dropped with a warning. Lines are bounded both ways.
//
// All three run on the I/O thread and do not wait for each other. The reader alone touches the
// registry: before the session's `remote_desktop_closed` goes out it removes its own helper's
// entry, and only that one: a later helper registered under the same id stays.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/async/bounded_queue.h"
#include "agent/async/outbound_sender.h"
#include "agent/async/watch.h"
#include "agent/desktop/session_state.h"
#include "agent/remote/daemon/helper_registry.h"
#include "agent/remote/link/line_reader.h"
#include "shared/agent_message.h"
#include "shared/server_message.h"

namespace jorv {

enum class HelperTransport { Relay, WebCodecs, WebRtc };

inline constexpr std::size_t kHelperCommandQueueCapacity = 32;

// Whether a helper of `transport` may send a report of this kind to the server.
bool helper_may_send(HelperTransport transport, const AgentMessage& message);

// Writes each command as one line until every sender of the queue is gone or a write fails, then
// shuts down the socket's sending direction so the helper reads the end of its input. A command
// that would not fit in a line is dropped with a warning.
boost::asio::awaitable<void> helper_writer(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                           async::Receiver<ServerMessage> commands);

// Closed when the reader ends: the forwarder's stop signal.
using HelperStopSignal = async::WatchCell<bool>;

struct HelperReaderInputs {
  HelperTransport transport = HelperTransport::Relay;
  std::string session_id;
  std::string device_id;  // the configured one: the only one a helper may send
  OutboundSender outbound;
  std::shared_ptr<std::atomic<bool>> ad_hoc;
  // The registry and this helper's process, to remove its own entry when the session closes.
  std::shared_ptr<HelperMap> helpers;
  std::weak_ptr<HelperProcessHandle> process;
  // Relay and WebCodecs: the console session's last observed state, and the signal to close.
  std::shared_ptr<SharedSessionState> session_state;
  std::optional<HelperStopSignal> stop;
};

// Reads until the helper's stream ends or fails, or the outbound queue is gone (then silently).
boost::asio::awaitable<void> helper_reader(LineReader reader, HelperReaderInputs in);

// Every `poll`, observes the console session's state and sends the tracker's diagnostic, if any,
// until `stop` closes or the outbound queue is gone.
boost::asio::awaitable<void> helper_diag_forwarder(std::string device_id, std::string session_id,
                                                   SessionStateTracker tracker, HelperStopSignal stop,
                                                   OutboundSender outbound, std::chrono::steady_clock::duration poll);

// "ad-hoc helper session ended; ..." with `reason`, only while the agent runs in ad-hoc mode.
void log_adhoc_helper_end(const std::atomic<bool>& ad_hoc, std::string_view reason);

}  // namespace jorv
