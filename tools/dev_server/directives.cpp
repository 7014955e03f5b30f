// The dispatcher of typed lines: directives by the table, anything else to every agent.

#include "tools/dev_server/directives.h"

#include <algorithm>

#include "tools/dev_server/output.h"

namespace jorv::dev_server {
namespace {

// Splits typed lines between the server and its agents. handle_typed_line looks at the first
// character: a colon leads to run_directive, which finds the table entry by exact name and runs
// it, and other text goes to the agents unchanged. The same table supplies the names in error
// messages and the help text.
constexpr std::string_view kBlanks = " \t\r";

// " a b\t" gives "a b": first is 1, the last non-blank is 3, so the length is 3. A text of blanks
// only gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// ":close and :drop", ":close, :drop and :type".
std::string names_of(std::span<const Directive> directives) {
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i > 0) out += i + 1 == directives.size() ? " and " : ", ";
    out += directives[i].name;
  }
  return out;
}

std::string usage_of(const Directive& d) {
  std::string out(d.name);
  if (!d.arguments.empty()) (out += ' ') += d.arguments;
  return out;
}

void run_directive(std::span<const Directive> directives, std::string_view line) {
  const auto blank = line.find_first_of(kBlanks);
  // Without a blank, npos makes substr take the whole line as the name. ":type 3  hi" gives
  // ":type" and "3  hi", inner blanks kept.
  const std::string_view name = line.substr(0, blank);
  const std::string_view arguments = blank == std::string_view::npos ? std::string_view{} : trimmed(line.substr(blank));
  const auto d = std::find_if(directives.begin(), directives.end(), [&](const Directive& x) { return x.name == name; });
  if (d == directives.end()) {
    say("dev-server: unknown directive \"" + std::string(line) + "\" ignored; the directives are " + names_of(directives));
    return;
  }
  const bool unwanted_arguments = d->arguments.empty() && !arguments.empty();
  // The first test short-circuits, so a directive that takes no arguments is not run when some
  // were typed.
  if (unwanted_arguments || !d->run(arguments)) say("dev-server: usage: " + usage_of(*d));
}

}  // namespace

void handle_typed_line(std::span<const Directive> directives, Agents& agents, std::string_view line) {
  if (line.empty()) return;
  if (line.front() == ':') {
    run_directive(directives, trimmed(line));
    return;
  }
  agents.send_to_all(std::string(line));
  say("dev-server: sent a command to " + std::to_string(agents.count()) + " agent(s)");
}

std::string directives_help(std::span<const Directive> directives) {
  std::string out;
  for (const auto& d : directives) out += help_line(usage_of(d), d.help);
  return out;
}

}  // namespace jorv::dev_server
