#pragma once

// The command handler's arms, one file per family of server messages: general commands
// (handler_general.cpp), device management (handler_device.cpp), remote desktop
// (handler_remote_desktop.cpp), terminals and scripts (handler_shell.cpp) and files
// (handler_files.cpp). `handle_server_message` picks the arm by the message's kind; every kind but
// `rejected`, which ends the session there, has exactly one `handle` overload here.
//
// Every arm runs on the I/O thread inside the session, one frame at a time, as the handler does.
// Failures go to the server in the command's result message or to the log; an arm never fails
// the session.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/connection/handler_context.h"
#include "shared/agent_message.h"
#include "shared/server_message.h"

namespace jorv::handler {

// Queues a reply; a closed queue drops it silently and the arm goes on. Callers pass a named
// message (the co_await rule of async/runtime.h).
boost::asio::awaitable<void> reply(HandlerContext& ctx, AgentMessage message);

// General: the server's greeting and settings, Wake-on-LAN, log requests, the ad-hoc upgrade.
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Welcome& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Config& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::WakeOnLan& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopLogsRequest& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::UpgradeToPersistent& m);

// Device management: `command` kinds, self-update, packages, uninstall, power actions. A
// self-update or package deployment starts a job beside the session (one such job at a time, in
// the order they came) and returns at once; the job sends its reports.
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Command& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Update& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::InstallPackage& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Uninstall& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::PowerAction& m);

// Remote desktop: session requests, signalling, input, control and clipboard.
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopRequest& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopRelayRequest& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopWebCodecsRequest& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopIce& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopClose& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Input& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopControl& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopSelectDisplay& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopInput& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::SetInputBlocked& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::GetRemoteClipboard& m);

// Terminals and scripts.
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RunScript& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalRequest& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalInput& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalClose& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalResize& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalChangeUser& m);

// Files: uploads, downloads, browsing and remote-file sessions.
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferStart& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferChunk& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferEnd& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileTransferRequest& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::FileDownloadRequest& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFilesRequest& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFsList& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFsMkdir& m);
boost::asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteFilesClose& m);

}  // namespace jorv::handler
