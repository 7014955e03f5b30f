#pragma once

// The command line, read through one table of options. Each entry names its option, says what
// its value is called (none for a flag) and what it is for, and sets what it governs; the usage
// text is made from the same entries, so an option in the table is both read and documented.
//
// Used by main before the server starts; the setters run there, in command-line order. A setter
// usually writes into state its feature owns (captured by the lambda).

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jorv::dev_server {

struct Option {
  std::string_view name;   // "--port"
  std::string_view value;  // what the value is called in the usage ("N"); empty for a flag
  std::string_view help;   // one line for the usage text
  // Takes the value (empty for a flag); a returned problem ends the start with the usage text.
  std::function<std::optional<std::string>(std::string_view value)> set;

  bool takes_value() const { return !value.empty(); }
};

// Applies `args` (the command line after the program's name) through `options`, in order; the
// first problem, if any: "unknown argument", "missing value" or what a setter returned.
std::optional<std::string> parse_command_line(std::span<const Option> options, std::span<const std::string_view> args);

// One usage line per option, in table order.
std::string options_help(std::span<const Option> options);

}  // namespace jorv::dev_server
