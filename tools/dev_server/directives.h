#pragma once

// Lines typed on the server's standard input (with --commands-from-stdin): a line starting with
// ':' is a directive for the server itself, looked up in one table by its first word; any other
// line is a command sent to every connected agent as it is.
//
// Everything here runs on the server's I/O thread: the thread reading standard input posts each
// line there.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tools/dev_server/agents.h"

namespace jorv::dev_server {

struct Directive {
  std::string_view name;       // ":close"
  std::string_view arguments;  // as the usage shows them ("SESSION TEXT"); empty when it takes none
  std::string_view help;       // one line for the usage text
  // Runs the directive with the rest of the line (blanks around it trimmed); returns false when
  // the arguments do not fit, and the usage of the directive is printed instead. A directive
  // without arguments never sees any: extra words get the usage line too.
  std::function<bool(std::string_view arguments)> run;
};

// One typed line: a directive run (or reported as unknown or misused), or a command sent to every
// agent. Empty lines are ignored.
void handle_typed_line(std::span<const Directive> directives, Agents& agents, std::string_view line);

// One usage line per directive, in table order.
std::string directives_help(std::span<const Directive> directives);

}  // namespace jorv::dev_server
