// The account tools' output, read as the collectors read it (decoded lossily first): `stat -f %Su
// /dev/console` gives one name or none, `id -u NAME` a uid or none, and `dscl . -list /Users
// UniqueID` the interactive accounts, sorted and distinct, at most the console user marked current.
// Never a crash; the OS-users report reaches the server as built.

#include <charconv>

#include "agent/desktop/console_user.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output = wire::utf8_lossy(fuzz::as_text(data, size));

  const auto name = parse_console_user_name(output);
  if (name) {
    fuzz::require(!name->empty(), "empty console user");
    for (char c : *name) fuzz::require(c != ' ' && (c < '\t' || c > '\r'), "console user is not one word", *name);
  }

  if (const auto uid = parse_id_uid(output)) {
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, *uid);
    const auto again = parse_id_uid(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    fuzz::require(again == uid, "uid does not read back", output);
    if (name) {
      if (auto user = interactive_console_user(*name, *uid)) {
        fuzz::require(user->uid >= kFirstInteractiveUid && !user->name.starts_with('_'), "system account taken",
                      user->name);
      }
    }
  }

  for (const std::optional<std::string_view> console : {std::optional<std::string_view>(), std::optional<std::string_view>("alice"),
                                                        std::optional<std::string_view>(name)}) {
    agent_msg::OsUsers report{"device", parse_dscl_listing(output, console), Envelope::now()};
    std::size_t current = 0;
    for (std::size_t i = 0; i < report.users.size(); ++i) {
      const OsUser& u = report.users[i];
      fuzz::require(!u.username.empty() && !u.username.starts_with('_'), "system or empty account listed", u.username);
      if (i > 0) fuzz::require(report.users[i - 1].username < u.username, "accounts not sorted, or a duplicate");
      if (u.is_current) {
        ++current;
        fuzz::require(console && *console == u.username && *console != "root", "wrong account marked current",
                      u.username);
      }
    }
    fuzz::require(current <= 1, "more than one current account");
    fuzz::require_survives_wire(report);
  }
  return 0;
}
