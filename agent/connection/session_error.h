#pragma once

// How a connection session ends badly: an error of its own, or the server's `rejected`, which the
// reconnect loop tells apart by its type.

#include <string>
#include <variant>

#include "shared/error.h"

namespace jorv {

// The error a `rejected` message turns into.
struct ServerRejected {
  std::string reason;
  std::string display() const { return "server rejected agent credentials: " + reason; }
  std::string debug() const;  // ServerRejected { reason: "..." }
};

struct SessionError {
  std::variant<Error, ServerRejected> cause;
  const ServerRejected* rejected() const { return std::get_if<ServerRejected>(&cause); }
  // The display form: the outermost message.
  std::string message() const;
};
using SessionResult = Expected<Unit, SessionError>;

}  // namespace jorv
