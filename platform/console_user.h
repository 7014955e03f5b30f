#pragma once

// Who owns the console, as this system tells it: the account that is signed in at the screen,
// before the agent's own rules (system accounts and the login window count as nobody; see
// agent/desktop/console_user.h).
//
// macOS names the owner of the console device; the agent reads it with the system's tools
// (`stat -f %Su /dev/console`, then `id -u NAME`), so this seam only says to do so. A system that
// keeps its console owner elsewhere names the account itself.
//
// Callable from any thread; every call looks afresh. The user database lookup may block briefly.

#include <cstdint>
#include <optional>
#include <string>

namespace jorv::platform {

struct ConsoleAccount {
  std::string name;
  uint32_t uid = 0;
  bool operator==(const ConsoleAccount&) const = default;
};

struct ConsoleOwner {
  // macOS: the owner is that of the console device, which the agent reads with the tools above.
  bool from_console_device = false;
  // Otherwise the owner itself: nothing when nobody is signed in or the account does not exist.
  std::optional<ConsoleAccount> account;
};

ConsoleOwner console_owner();

}  // namespace jorv::platform
