// The panic hook and the fatal-signal handlers: the lines they write and the exit status they end
// with.

#include "agent/logging/crashlog.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/logging/logging.h"

namespace jorv {
namespace {

// Turns the ways the process can die into a report and a fixed ending. An exception escaping the
// main body is caught by run_main_guarded, while one that reaches std::terminate lands in
// on_terminate; both build a PanicInfo and hand it to report_panic, which logs it and then writes
// to standard error. Fatal signals take a separate path that touches neither the logger nor the
// heap. install_crash_handlers has to run before the terminate and signal paths take effect,
// whereas run_main_guarded works without it.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The handled signal is blocked while this runs, so the raised copy stays pending until the
// handler returns and then ends the process by the default action; without the reset it would come
// straight back here.
void on_fatal_signal(int signal) {
  // Only write, the disposition change and raise: nothing here allocates or locks.
  const std::string_view line = fatal_signal_line(signal);
  [[maybe_unused]] const ssize_t ignored = ::write(2, line.data(), line.size());
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  // A second entry, such as a failure while reporting, skips the report and goes straight to the
  // exit, so this cannot recurse.
  if (!entered.exchange(true)) {
    const std::exception_ptr current = std::current_exception();
    PanicInfo info;
    if (current) {
      info = panic_info_from(current, std::source_location::current());
    } else {
      info.file = "<unknown>";
      info.payload = "std::terminate called without an active exception";
    }
    // On Linux the main thread's id equals the process id; its system name would be the program's,
    // so "main" is passed instead.
    const bool main_thread = ::getpid() == static_cast<pid_t>(::gettid());
    report_panic(info, main_thread ? "main" : current_thread_name());
  }
  exit_process(kPanicExitStatus);
}

}  // namespace

std::string PanicInfo::display() const {
  std::string out = fmt::format("panicked at {}:{}:{}", file, line, column);
  if (payload) {
    out += ":\n";
    out += *payload;
  }
  return out;
}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

std::string panic_payload_text(std::exception_ptr payload) {
  // Rethrowing a null exception_ptr is undefined, so it is answered first.
  if (!payload) return "non-string panic payload";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("non-string panic payload");
  } catch (...) {
    return "non-string panic payload";
  }
}

PanicInfo panic_info_from(std::exception_ptr payload, std::source_location fallback) {
  PanicInfo info;
  std::source_location where = fallback;
  bool textual = false;
  // Panic is caught ahead of std::exception, its base; the other way round its own location would
  // be lost to the fallback.
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const Panic& p) {
    where = p.where();
    textual = true;
  } catch (const std::exception&) {
    textual = true;
  } catch (const std::string&) {
    textual = true;
  } catch (const char*) {
    textual = true;
  } catch (...) {
  }
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  if (textual) info.payload = panic_payload_text(payload);
  return info;
}

std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

void report_panic(const PanicInfo& info, std::string_view thread_name) {
  const std::string display = info.display();
  log::error(kCrashlogTarget, "process panicked", {log::raw("panic", display)});
  // The standard report goes out even when the filter dropped the event.
  write_stderr(fmt::format("thread '{}' {}\n", thread_name, display));
}

std::string_view fatal_signal_line(int signal) {
  switch (signal) {
    case SIGILL: return "jorv-agent: fatal signal SIGILL\n";
    case SIGABRT: return "jorv-agent: fatal signal SIGABRT (abort)\n";
    case SIGFPE: return "jorv-agent: fatal signal SIGFPE\n";
    case SIGBUS: return "jorv-agent: fatal signal SIGBUS\n";
    case SIGSEGV: return "jorv-agent: fatal signal SIGSEGV (segmentation fault)\n";
    default: return "jorv-agent: fatal signal\n";
  }
}

void install_crash_handlers() {
  std::set_terminate(on_terminate);
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
  }
}

int run_main_guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    // The default fallback is this very call, so for anything but a Panic the reported location is
    // here and not where it was thrown.
    report_panic(panic_info_from(std::current_exception()), "main");
    return kPanicExitStatus;
  }
}

void exit_process(int status) {
  log::flush();
  ::_exit(status);
}

}  // namespace jorv
