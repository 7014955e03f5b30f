// The handler's remote-desktop arms: the three session requests, signalling, close, input,
// control, display selection and clipboard.

#include "agent/connection/handler_arms.h"

namespace jorv::handler {

namespace asio = boost::asio;

namespace {

template <class M>
asio::awaitable<void> remote_desktop_not_built(HandlerContext& ctx, const M& m) {
  warn_not_built(M::wire_tag, "remote desktop");
  AgentMessage closed = agent_msg::RemoteDesktopClosed{ctx.config.device_id, m.session_id, CloseReason::AgentClosed,
                                                       not_built_message("remote desktop"), Envelope::now()};
  co_await reply(ctx, std::move(closed));
}

}  // namespace

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopRequest& m) {
  return remote_desktop_not_built(ctx, m);
}
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopRelayRequest& m) {
  return remote_desktop_not_built(ctx, m);
}
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopWebCodecsRequest& m) {
  return remote_desktop_not_built(ctx, m);
}

asio::awaitable<void> handle(HandlerContext&, const server_msg::RemoteDesktopIce& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::RemoteDesktopClose& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::Input& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::RemoteDesktopControl& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::RemoteDesktopSelectDisplay& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::RemoteDesktopInput& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::SetInputBlocked& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::GetRemoteClipboard& m) { return log_not_built(m); }

}  // namespace jorv::handler
