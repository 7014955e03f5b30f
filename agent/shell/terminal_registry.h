#pragma once

// agent/shell/ runs what an operator types and the server's scripts: terminal sessions on the
// pseudo-terminal layer (third_party/pty) and script steps. A feature: it may use the building
// blocks.
//
// What a connection session keeps of its open terminals, keyed by the server's session id.

#include <memory>
#include <string>
#include <unordered_map>

#include "agent/async/async_mutex.h"

namespace jorv {

// An open terminal as the handler keeps it; the terminal feature defines it.
struct TerminalSession;

using TerminalMap = async::Guarded<std::unordered_map<std::string, std::shared_ptr<TerminalSession>>>;

}  // namespace jorv
