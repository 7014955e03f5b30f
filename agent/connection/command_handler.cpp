// Decoding of server frames and the choice of arm by kind; the arms live in the handler_*.cpp
// files, one per family of messages.

#include "agent/connection/command_handler.h"

#include <algorithm>
#include <cctype>

#include "agent/connection/handler_arms.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "shared/server_message.h"

namespace jorv {

namespace asio = boost::asio;

namespace handler {

asio::awaitable<void> reply(HandlerContext& ctx, AgentMessage message) {
  (void)co_await outbound_send(ctx.outbound, std::move(message));
}

}  // namespace handler

namespace {

// `rejected` has no arm: it ends the session before dispatch.
asio::awaitable<void> no_arm() { co_return; }

}  // namespace

std::string describe_undecodable_frame(std::string_view text) {
  // A shallow look for a top-level "type" string; enough for a log line, never the content.
  std::string type;
  auto at = text.find("\"type\"");
  if (at != std::string_view::npos) {
    auto colon = text.find_first_not_of(" \t\r\n", at + 6);
    if (colon != std::string_view::npos && text[colon] == ':') {
      auto open = text.find_first_not_of(" \t\r\n", colon + 1);
      if (open != std::string_view::npos && text[open] == '"') {
        auto close = text.find('"', open + 1);
        if (close != std::string_view::npos && close - open - 1 <= 64) {
          auto value = text.substr(open + 1, close - open - 1);
          bool plain = std::all_of(value.begin(), value.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
          if (plain) type = std::string(value);
        }
      }
    }
  }
  if (type.empty()) return fmt::format("{} bytes", text.size());
  return fmt::format("type \"{}\", {} bytes", type, text.size());
}

asio::awaitable<SessionResult> handle_server_message(const WsFrame& frame, HandlerContext& ctx) {
  if (frame.kind == WsFrameKind::Close) {
    log::info(kRunTarget, "server closed connection");
    co_return Unit{};
  }
  if (frame.kind != WsFrameKind::Text) co_return Unit{};
  auto decoded = decode_server_message(frame.data);
  if (!decoded) {
    Error error = Error(decoded.error().text())
                      .context(fmt::format("parsing server message ({})", describe_undecodable_frame(frame.data)));
    co_return unexpected(SessionError{std::move(error)});
  }
  const ServerMessage& message = *decoded;
  if (const auto* rejected = std::get_if<server_msg::Rejected>(&message))
    co_return unexpected(SessionError{ServerRejected{rejected->reason}});
  auto arm = [&ctx](const auto& m) -> asio::awaitable<void> {
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, server_msg::Rejected>) return no_arm();
    else return handler::handle(ctx, m);
  };
  co_await std::visit(arm, message);
  co_return Unit{};
}

}  // namespace jorv
