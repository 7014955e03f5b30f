#pragma once

// Lines typed on the server's standard input (with --commands-from-stdin): a line starting with
// ':' is a directive for the server itself, looked up in one table by its first word; any other
// line is a command sent to every connected agent as it is.
//
// Everything here runs on the server's I/O thread: the thread reading standard input posts each
// line there. `Agents` is implemented by the server over the connections it holds.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace jorv::dev_server {

// The agents connected to "/api/agents/connect" at the moment a directive runs.
class Agents {
 public:
  virtual std::size_t count() const = 0;
  // Queued behind whatever each agent's connection still has to send.
  virtual void send_to_all(const std::string& text) = 0;
  // A close frame to each agent once its queue is sent.
  virtual void close_all() = 0;
  // Each agent's TCP connection reset at once, without a close frame, as a lost network path looks.
  virtual void drop_all() = 0;

 protected:
  ~Agents() = default;
};

struct Directive {
  std::string_view name;       // ":close"
  std::string_view arguments;  // as the usage shows them ("SESSION TEXT"); empty when it takes none
  std::string_view help;       // one line for the usage text
  // Runs the directive with the rest of the line (blanks around it trimmed); returns false when
  // the arguments do not fit, and the usage of the directive is printed instead. A directive
  // without arguments never sees any: extra words get the usage line too.
  std::function<bool(Agents& agents, std::string_view arguments)> run;
};

// One typed line: a directive run (or reported as unknown or misused), or a command sent to every
// agent. Empty lines are ignored.
void handle_typed_line(std::span<const Directive> directives, Agents& agents, std::string_view line);

// One usage line per directive, in table order.
std::string directives_help(std::span<const Directive> directives);

}  // namespace jorv::dev_server
