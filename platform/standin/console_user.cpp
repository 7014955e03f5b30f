// The stand-in's console user: the account JORV_STANDIN_CONSOLE_USER names, from the user database.
// (GNU stat's -f means file-system status, so the macOS way of asking cannot work here.)

#include "platform/console_user.h"

#include <pwd.h>

#include <cstdlib>
#include <vector>

#include "platform/standin/settings.h"

namespace jorv::platform {

ConsoleOwner console_owner() {
  const char* name = std::getenv(std::string(standin::kConsoleUserEnv).c_str());
  if (name == nullptr || *name == '\0') return {};
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return ConsoleOwner{.account = ConsoleAccount{found->pw_name, static_cast<uint32_t>(found->pw_uid)}};
}

}  // namespace jorv::platform
