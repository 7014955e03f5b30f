#pragma once

// The server's terminal commands: open a shell in a pseudo-terminal, type into it, resize it,
// switch the account it runs under, close it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "shared/wire/codec.h"

namespace jorv::server_msg {

using wire::field;

struct TerminalRequest {
  std::string session_id;
  std::optional<std::string> operator_name;
  std::optional<std::string> user;  // absent: the agent's own account
  static constexpr std::string_view wire_name = "TerminalRequest";
  static constexpr std::string_view wire_tag = "terminal_request";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &TerminalRequest::session_id),
                      field("operator_name", &TerminalRequest::operator_name).defaulted(),
                      field("user", &TerminalRequest::user).defaulted()};
  }
  bool operator==(const TerminalRequest&) const = default;
};

// What the operator types, base64 as it came; the handler decodes it. Keystrokes hold passwords,
// so the diagnostic form never shows them.
struct TerminalInput {
  std::string session_id;
  std::string data_base64;
  static constexpr std::string_view wire_name = "TerminalInput";
  static constexpr std::string_view wire_tag = "terminal_input";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &TerminalInput::session_id),
                      field("data_base64", &TerminalInput::data_base64).redacted()};
  }
  bool operator==(const TerminalInput&) const = default;
};

struct TerminalClose {
  std::string session_id;
  static constexpr std::string_view wire_name = "TerminalClose";
  static constexpr std::string_view wire_tag = "terminal_close";
  static constexpr auto wire_fields() { return std::tuple{field("session_id", &TerminalClose::session_id)}; }
  bool operator==(const TerminalClose&) const = default;
};

struct TerminalResize {
  std::string session_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  static constexpr std::string_view wire_name = "TerminalResize";
  static constexpr std::string_view wire_tag = "terminal_resize";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &TerminalResize::session_id), field("cols", &TerminalResize::cols),
                      field("rows", &TerminalResize::rows)};
  }
  bool operator==(const TerminalResize&) const = default;
};

struct TerminalChangeUser {
  std::string session_id;
  std::optional<std::string> user;  // absent: the agent's own account
  static constexpr std::string_view wire_name = "TerminalChangeUser";
  static constexpr std::string_view wire_tag = "terminal_change_user";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &TerminalChangeUser::session_id),
                      field("user", &TerminalChangeUser::user).defaulted()};
  }
  bool operator==(const TerminalChangeUser&) const = default;
};

}  // namespace jorv::server_msg
