#pragma once

// The daemon's session tasks: every remote-desktop session, whatever its transport, runs in a
// remote helper in the console user's session, never in the daemon. For each request the command
// handler starts one detached task that brings the helper to life and hands the session over:
// the hand-shake (helper_spawn.h), the line relay (helper_relay.h), then `await_helper_start`,
// which forwards a close the operator sent meanwhile or registers the helper and replays the ICE
// candidates that came early. The task then ends; the session lives on in the relay tasks and the
// registry entry. A failed start is reported to the server as one `remote_desktop_closed`
// (agent_closed, the whole error chain as its detail).
//
// Runs on the I/O thread; the spawn waits on the blocking pool. Registry lock order:
// `pending_closes`, then `helpers`, then `pending_ice`, never `helpers` with `pending_ice`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/async/outbound_sender.h"
#include "agent/remote/daemon/helper_registry.h"
#include "agent/remote/daemon/helper_relay.h"
#include "agent/remote/daemon/helper_settings.h"
#include "shared/server_message.h"

namespace jorv {

// The registry handles a session task keeps.
struct HelperSessionRegistry {
  std::shared_ptr<std::atomic<bool>> ad_hoc;
  std::shared_ptr<HelperMap> helpers;
  std::shared_ptr<PendingCloseMap> pending_closes;
  std::shared_ptr<PendingIceMap> pending_ice;
};

// What every session task takes besides its request.
struct HelperSessionInputs {
  std::string device_id;  // the configured one
  OutboundSender outbound;
  HelperSessionRegistry registry;
  RemoteHelperContext context;
};

boost::asio::awaitable<void> run_relay_session_via_helper(HelperSessionInputs in, std::string session_id,
                                                          uint32_t target_width, uint32_t target_height,
                                                          uint32_t target_fps, std::optional<uint32_t> display_id,
                                                          std::optional<uint8_t> target_quality);
boost::asio::awaitable<void> run_webcodecs_session_via_helper(HelperSessionInputs in, std::string session_id,
                                                              NegotiatedCodec codec, std::optional<uint32_t> display_id,
                                                              uint32_t target_width, uint32_t target_height,
                                                              uint32_t target_fps);
boost::asio::awaitable<void> run_webrtc_session_via_helper(HelperSessionInputs in, std::string session_id,
                                                           std::string sdp, NegotiatedCodec codec,
                                                           std::vector<IceServer> ice_servers);

// The completion step: under `pending_closes`, either forwards the close recorded while the
// helper started (the helper is then not registered and is killed after `kill_delay`), or
// registers the helper, replacing an entry of the same session, and replays the buffered ICE
// candidates in arrival order. Never fails.
boost::asio::awaitable<void> await_helper_start(std::string session_id, HelperHandle handle,
                                                const HelperSessionRegistry& registry,
                                                const RemoteHelperContext& context);

}  // namespace jorv
