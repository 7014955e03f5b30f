// The handler's terminal and script arms: opening, feeding, resizing and closing terminals, and
// running script steps.

#include "agent/connection/handler_arms.h"

namespace jorv::handler {

namespace asio = boost::asio;

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RunScript& m) {
  warn_not_built("run_script", "script execution");
  AgentMessage result = agent_msg::ScriptResult{m.step_id, std::nullopt, false, not_built_message("script execution"), 0};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalRequest& m) {
  warn_not_built("terminal_request", "terminal");
  AgentMessage closed =
      agent_msg::TerminalClosed{ctx.config.device_id, m.session_id, not_built_message("terminal"), Envelope::now()};
  co_await reply(ctx, std::move(closed));
}

asio::awaitable<void> handle(HandlerContext&, const server_msg::TerminalInput& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::TerminalClose& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::TerminalResize& m) { return log_not_built(m); }
asio::awaitable<void> handle(HandlerContext&, const server_msg::TerminalChangeUser& m) { return log_not_built(m); }

}  // namespace jorv::handler
