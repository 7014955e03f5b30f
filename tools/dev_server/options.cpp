// The table-driven command-line reader and the option lines of the usage text.

#include "tools/dev_server/options.h"

#include <algorithm>

#include "tools/dev_server/output.h"

namespace jorv::dev_server {

// Walks the arguments once, looking each up by exact name and calling its setter straight away, so
// options before a problem have already taken effect and a repeated option calls its setter again.
// The usage lines come from the same table.
std::optional<std::string> parse_command_line(std::span<const Option> options, std::span<const std::string_view> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto option = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == args[i]; });
    if (option == options.end()) return "unknown argument";
    std::string_view value;
    if (option->takes_value()) {
      if (i + 1 >= args.size()) return "missing value";
      // Takes the next argument whatever it looks like, even another option's name.
      value = args[++i];
    }
    if (auto problem = option->set(value)) return problem;
  }
  return std::nullopt;
}

std::string options_help(std::span<const Option> options) {
  std::string out;
  for (const auto& o : options) {
    std::string left(o.name);
    if (o.takes_value()) (left += ' ') += o.value;
    out += help_line(left, o.help);
  }
  return out;
}

}  // namespace jorv::dev_server
