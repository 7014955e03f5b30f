#pragma once

// What the development server prints: one line at a time on standard output, flushed at once so
// a test or a person watching sees each line as it happens. Called on the I/O thread (and by main
// before the server runs); never from another thread.

#include <iostream>
#include <string>
#include <string_view>

namespace jorv::dev_server {

inline void say(std::string_view line) {
  std::cout << line << std::endl;
}

// One line of the usage text: the option or directive, then what it does in a column of its own.
inline std::string help_line(std::string_view left, std::string_view help) {
  constexpr std::size_t kHelpColumn = 25;
  std::string line = "  ";
  line += left;
  line.append(line.size() + 2 <= kHelpColumn ? kHelpColumn - line.size() : 2, ' ');
  line += help;
  line += '\n';
  return line;
}

}  // namespace jorv::dev_server
