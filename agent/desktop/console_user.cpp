// The console user, from the platform or parsed from `stat` and `id` output, and the local accounts
// from `dscl` output.

#include "agent/desktop/console_user.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "agent/base/text.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/command_runner.h"
#include "platform/console_user.h"
#include "shared/wire/utf8.h"

namespace jorv {
namespace {

// Finds out who owns the console and which local accounts exist, mostly by running system tools
// and parsing what they print. console_user_name and console_user_uid ask the platform first; it
// either supplies the account or sends them to /dev/console, where stat gives the name and id the
// uid. Both ways to a ConsoleUser end in interactive_console_user, which drops system accounts.
// list_local_user_uids passes dscl's output to parse_dscl_listing, which filters line by line,
// then sorts and removes repeats. A command that fails yields an absent or empty result, not an
// error.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The fields are views into `line`, so its text must outlive them. "  alice   501 " gives "alice"
// and "501".
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    // Trailing blanks bring the loop here with start at the end of the line; the test keeps that
    // from becoming an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> run_for_text(std::string_view program, std::vector<std::string> args) {
  auto out = run_output(program, args);
  // A command that ran but exited with a failure counts the same as one that could not start, and
  // whatever it printed is ignored.
  if (!out || !out->status.success()) return std::nullopt;
  return wire::utf8_lossy(out->stdout_text);
}

}  // namespace

std::optional<std::string> parse_console_user_name(std::string_view stat_output) {
  std::string_view name = text::trim_white_space(stat_output);
  if (name.empty()) return std::nullopt;
  if (std::any_of(name.begin(), name.end(), [](char c) { return is_ascii_space(c); })) return std::nullopt;
  return std::string(name);
}

std::optional<uint32_t> parse_id_uid(std::string_view id_output) {
  std::string_view text = text::trim_white_space(id_output);
  if (text.starts_with('+')) text.remove_prefix(1);
  // The empty test is needed because all_of is true for empty text. "+501" passes as 501, while
  // "++501" still has a sign here and is refused.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // Digits alone do not guarantee a fit: 4294967296 is one past the largest uint32_t, from_chars
  // reports it as out of range, and the result is absent.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

std::optional<ConsoleUser> interactive_console_user(std::string name, uint32_t uid) {
  if (name == "root" && uid == 0) return std::nullopt;
  // uid 499 is refused and 500 accepted; a leading underscore refuses the name whatever its uid.
  if (uid < kFirstInteractiveUid || name.empty() || name.starts_with('_')) return std::nullopt;
  return ConsoleUser{std::move(name), uid};
}

std::optional<std::string> console_device_owner_name() {
  auto text = run_for_text("stat", {"-f", "%Su", "/dev/console"});
  if (!text) return std::nullopt;
  return parse_console_user_name(*text);
}

std::optional<ConsoleUser> console_device_owner() {
  auto name = console_device_owner_name();
  if (!name) return std::nullopt;
  auto text = run_for_text("id", {"-u", *name});
  if (!text) return std::nullopt;
  auto uid = parse_id_uid(*text);
  if (!uid) return std::nullopt;
  return interactive_console_user(std::move(*name), *uid);
}

std::optional<std::string> console_user_name() {
  platform::ConsoleOwner owner = platform::console_owner();
  if (owner.from_console_device) return console_device_owner_name();
  if (!owner.account) return std::nullopt;
  return std::move(owner.account->name);
}

std::optional<ConsoleUser> console_user_uid() {
  platform::ConsoleOwner owner = platform::console_owner();
  if (owner.from_console_device) return console_device_owner();
  if (!owner.account) return std::nullopt;
  return interactive_console_user(std::move(owner.account->name), owner.account->uid);
}

std::optional<OsUser> parse_dscl_uid_line(std::string_view line, std::optional<std::string_view> console_name) {
  auto fields = split_fields(line);
  if (fields.size() < 2) return std::nullopt;
  std::string_view name = fields[0];
  std::string_view uid_text = fields[1];
  // from_chars reads a minus sign itself, so without the inner test "+-5" would be taken as -5. A
  // plain "-2" is parsed as a number and then dropped by the uid limit below, which is why uid is
  // signed and 64 bits wide.
  if (uid_text.starts_with('+')) {
    uid_text.remove_prefix(1);
    if (uid_text.starts_with('-')) return std::nullopt;
  }
  int64_t uid = 0;
  auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  if (uid_text.empty() || ec != std::errc{} || end != uid_text.data() + uid_text.size()) return std::nullopt;
  if (uid < kFirstInteractiveUid || name.starts_with('_')) return std::nullopt;
  // The match is by name alone; the console user's uid plays no part.
  bool current = console_name.has_value() && *console_name != "root" && *console_name == name;
  return OsUser{std::string(name), current};
}

std::vector<OsUser> parse_dscl_listing(std::string_view output, std::optional<std::string_view> console_name) {
  std::vector<OsUser> users;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline has already been taken whole, so the rest becomes empty and
    // the loop ends.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto user = parse_dscl_uid_line(line, console_name)) users.push_back(std::move(*user));
  }
  // unique keeps the first of each run of equal names. The stable sort makes that the one dscl
  // listed first.
  std::stable_sort(users.begin(), users.end(),
                   [](const OsUser& a, const OsUser& b) { return a.username < b.username; });
  users.erase(std::unique(users.begin(), users.end(),
                          [](const OsUser& a, const OsUser& b) { return a.username == b.username; }),
              users.end());
  return users;
}

std::vector<OsUser> list_local_user_uids() {
  const std::vector<std::string> args{"-list", "/Users", "UniqueID"};
  auto out = run_output("dscl", args);
  if (!out || !out->status.success()) {
    // An empty list is also what a Mac without local accounts would send; say why it is empty.
    log::warn(kConsoleUserTarget, "listing local users failed; reporting none",
              {out ? log::kv("status", out->status.describe()) : log::kv("error", out.error().full())});
    return {};
  }
  std::string text = wire::utf8_lossy(out->stdout_text);
  std::optional<std::string> console = console_user_name();
  // The view borrows the string in `console`, which therefore has to live until the parse returns.
  std::optional<std::string_view> console_view;
  if (console) console_view = *console;
  return parse_dscl_listing(text, console_view);
}

}  // namespace jorv
