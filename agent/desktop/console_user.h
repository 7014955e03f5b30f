#pragma once

// Who sits at the Mac's console, and which local accounts exist. The platform says where the
// console's owner comes from (platform/console_user.h); on macOS that is the system's own
// command-line tools (`stat`, `id`, found through PATH), and the accounts come from `dscl`, so
// the root daemon needs no framework for either.
//
// Blocking: each call may run commands to completion on the calling thread; run it from the
// blocking pool, never on the I/O thread. The parsers are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/records/file_entries.h"

namespace jorv {

// The interactive user who owns the console. Absent (std::nullopt) for the login window, for
// system accounts and when it cannot be determined.
struct ConsoleUser {
  std::string name;
  uint32_t uid = 0;
  bool operator==(const ConsoleUser&) const = default;
};

// Accounts below this uid, and names starting with "_", belong to the system.
inline constexpr uint32_t kFirstInteractiveUid = 500;

// The console owner's name as the system reports it ("root" at the login window), before the
// system-account rules.
std::optional<std::string> console_user_name();
// The console owner with the system-account rules applied: who the agent serves at the console.
std::optional<ConsoleUser> console_user_uid();

// The macOS way of asking, which the two calls above take when the platform says so: the owner of
// /dev/console as `stat -f %Su /dev/console` prints it, trimmed; then its uid from `id -u NAME`,
// with the system-account rules applied.
std::optional<std::string> console_device_owner_name();
std::optional<ConsoleUser> console_device_owner();
// The Mac's interactive accounts from `dscl -list /Users UniqueID`, sorted by name, without
// duplicates; `is_current` marks the console user. Empty (with a WARN) when dscl fails.
std::vector<OsUser> list_local_user_uids();

// The parsing steps of the calls above, for their output (lossy UTF-8 already applied).
// The name from stat's output; nothing when the output is not a single name, which is also how
// another stat's output (GNU's, whose -f means something else) is kept from being read as one.
std::optional<std::string> parse_console_user_name(std::string_view stat_output);
// A decimal uid with one optional leading "+".
std::optional<uint32_t> parse_id_uid(std::string_view id_output);
// Applies the rules that make a name and uid the interactive console user.
std::optional<ConsoleUser> interactive_console_user(std::string name, uint32_t uid);
// One line of dscl's listing; `console_name` is the console user's name ("root" counts as none).
std::optional<OsUser> parse_dscl_uid_line(std::string_view line, std::optional<std::string_view> console_name);
// A whole listing: sorted by name (bytes), first of equal names kept.
std::vector<OsUser> parse_dscl_listing(std::string_view output, std::optional<std::string_view> console_name);

}  // namespace jorv
