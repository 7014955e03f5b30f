/*
 * Turns a session's failure into text, worded by which alternative of `cause` it holds.
 */
#include "agent/connection/session_error.h"

#include "agent/logging/log.h"

namespace jorv {

std::string ServerRejected::debug() const { return "ServerRejected { reason: " + log::debug_quote(reason) + " }"; }

std::string SessionError::message() const {
  if (const auto* r = rejected()) return r->display();
  // `cause` has two alternatives, so a null `rejected()` means the `Error` is there to get.
  return std::get<Error>(cause).message();
}

}  // namespace jorv
