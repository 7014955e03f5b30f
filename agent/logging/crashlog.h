#pragma once

// Crash reporting. A panic is an exception or std::terminate that escapes a task, a thread or
// main: it is logged as ERROR "process panicked" (target jorv_agent::crashlog) and then reported on
// standard error. A fatal signal writes one fixed line to standard error with async-signal-safe
// calls only and lets the signal's default action end the process.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace jorv {

// Where a panic happened and what it carried (text, or nothing when the payload was not text).
struct PanicInfo {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::optional<std::string> payload;

  // "panicked at file:line:column" and, with a text payload, ":\n" and the text.
  std::string display() const;
};

// An internal error that cannot be recovered from, thrown by `panic` with its location.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::source_location where) : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// The payload's text: a thrown std::exception's what(), a thrown string or C string; anything
// else gives "non-string panic payload".
std::string panic_payload_text(std::exception_ptr payload);

// The panic information of a caught exception; `fallback` is the location used when the exception
// carries none (anything but Panic).
PanicInfo panic_info_from(std::exception_ptr payload, std::source_location fallback = std::source_location::current());

// Logs the panic and writes the report to standard error ("thread '<name>' panicked at ...").
void report_panic(const PanicInfo& info, std::string_view thread_name = "main");

// The calling thread's name, "<unnamed>" when it has none.
std::string current_thread_name();

// Installs the terminate handler (a panic that ends the process with status 101) and the
// fatal-signal handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Call once, on the main
// thread, after logging.
void install_crash_handlers();

// The fixed line a fatal signal writes to standard error.
std::string_view fatal_signal_line(int signal);

// Status of a panic that reaches the top of the main thread.
inline constexpr int kPanicExitStatus = 101;

// Runs the main thread's body: an exception escaping it is reported as a panic and gives
// kPanicExitStatus.
int run_main_guarded(const std::function<int()>& body);

// Ends the process from anywhere: flushes the logs and calls _exit, so no static is destroyed
// under threads that still run.
[[noreturn]] void exit_process(int status);

}  // namespace jorv
