#pragma once

// Set-up of the logging pipeline (called once by main, on the main thread, before any other
// thread exists) and the pure pieces it is made of: the directive filter and the line format.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/logging/log.h"
#include "shared/error.h"
#include "shared/wire/timestamp.h"

namespace jorv::log {

inline constexpr std::string_view kFilterEnvVar = "JORV_LOG";
inline constexpr std::string_view kDefaultFilter = "info,jorv_agent=info";
inline constexpr std::string_view kHelperLogPath = "/tmp/jorv-helper.log";

// A directive list such as "info,jorv_agent::run=debug". An event passes when it is at least as
// severe as the level of the longest directive whose target is a prefix of the event's target, or
// of the bare level when none matches (ERROR when there is no bare level either).
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  bool allows(Level level, std::string_view target) const;
  // The most verbose level any directive admits (a quick reject for disabled events).
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // none: "off"
  };
  std::vector<Directive> directives_;  // longest target first
  std::optional<Level> bare_ = Level::Error;
};

// Environment first, then the configuration's filter, then the default; texts that do not parse
// are skipped silently.
Filter choose_filter(const char* env_value, const std::optional<std::string>& config_filter);

// Colours are on unless NO_COLOR is set to a non-empty value or standard output is not a terminal.
bool colours_enabled(const char* no_color, bool stdout_is_terminal);

// Whether this process also writes the helper log: JORV_HELPER_TOKEN set (even empty), or an
// argument equal to "remote-helper".
bool wants_helper_log(const char* helper_token, std::span<const std::string> args);

// Opens the helper log for appending without following a final symbolic link. Refuses anything but
// a regular file owned by this process's user with a single link; creates it with mode 0600.
// The descriptor is close-on-exec.
Result<int> open_helper_log(const std::string& path);

struct LineParts {
  wire::Timestamp time;
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// "2025-03-01T10:15:00.123401Z  INFO [target: ]message name=value\n".
std::string format_line(const LineParts& parts, bool with_target, bool colours);
std::string_view level_text(Level level);  // right-aligned in five columns

struct Setup {
  Filter filter = *Filter::parse(kDefaultFilter);
  bool colours = false;
  int helper_log_fd = -1;  // owned by the pipeline once installed
};

// Installs the pipeline process-wide. A second call is a programming error that ends the process
// with "failed to set global default subscriber".
void install(Setup setup);
bool installed();

// Replaces the filter, for tests that capture events below the default level through the test
// sink. Call it while no other thread logs.
void set_filter_for_tests(Filter filter);

// Flushes what the outputs buffer; safe to call before exiting with _exit.
void flush();

}  // namespace jorv::log
