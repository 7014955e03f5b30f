#pragma once

// The remote helper's handlers of the session's later commands: single and batched input, ICE
// candidates, control, display selection and clipboard reads. The read loop awaits each before it
// reads the next line; none fails: failures are logged, and for single input events reported to
// the daemon as "input_failed" diagnostics. Input goes through `dispatch_input` on the pool.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/remote/helper/helper_state.h"
#include "shared/server_message.h"

namespace jorv {

// "Some(DisplayRect { x: 0, y: 0, width: 1920, height: 1080 })" or "None", for log lines.
std::string display_rect_debug(const std::optional<media::DisplayRect>& rect);

boost::asio::awaitable<void> helper_handle_input(HelperState& state, const server_msg::Input& m);
boost::asio::awaitable<void> helper_handle_batched_input(HelperState& state, const server_msg::RemoteDesktopInput& m);
boost::asio::awaitable<void> helper_handle_ice(HelperState& state, const server_msg::RemoteDesktopIce& m);
void helper_handle_control(HelperState& state, const server_msg::RemoteDesktopControl& m);
void helper_handle_select_display(HelperState& state, const server_msg::RemoteDesktopSelectDisplay& m);
boost::asio::awaitable<void> helper_handle_clipboard(HelperState& state, const server_msg::GetRemoteClipboard& m);

}  // namespace jorv
