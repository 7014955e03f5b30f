// The logging pipeline: the directive filter, the line format and the sinks every line goes to.

#include "agent/logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "agent/base/io.h"
#include "agent/base/text.h"
#include "agent/logging/logbuf.h"
#include "agent/logging/logging.h"
#include "shared/wire/utf8.h"

namespace jorv::log {
namespace {

// Decides whether a log event passes, renders it and writes it out. event is the centre: it asks
// the Filter, builds the line with format_line and passes it to the console, the helper log if one
// is open, the LogBufWriter and the test sink if one is set. They share one Pipeline, filled by
// install, with a separate lock for each of the console, the helper log and the sink. Before
// install, events reach only a test sink. choose_filter, colours_enabled, wants_helper_log and
// open_helper_log do not touch the Pipeline, so they can run before install.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// The outer optional says whether the word is a level at all, the inner one is the threshold:
// "off" gives a present outer value with an empty inner one, which passes refuses for every level,
// while "loud" gives nothing.
std::optional<std::optional<Level>> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return std::optional<Level>(Level::Error);
  if (lower == "warn") return std::optional<Level>(Level::Warn);
  if (lower == "info") return std::optional<Level>(Level::Info);
  if (lower == "debug") return std::optional<Level>(Level::Debug);
  if (lower == "trace") return std::optional<Level>(Level::Trace);
  if (lower == "off") return std::optional<Level>();
  return std::nullopt;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
}

// Severity order: Error is the most severe; a level passes a threshold when it is at least as severe.
bool passes(Level level, std::optional<Level> threshold) {
  return threshold && static_cast<int>(level) <= static_cast<int>(*threshold);
}

struct Pipeline {
  std::mutex console_mu;
  std::mutex helper_mu;
  std::mutex sink_mu;
  // Read by event without a lock, so install has to finish before other threads log.
  Setup setup;
  TestSink sink;
};

Pipeline& pipeline() {
  static Pipeline* p = new Pipeline();  // never destroyed: threads may log while the process exits
  return *p;
}

std::atomic<bool> g_installed{false};
std::atomic<bool> g_has_sink{false};

// Goes straight to standard error instead of through event, which would write to the failing
// output again. It reads errno, so call it directly after the failed write.
void report_output_failure(std::string_view output) {
  const std::string notice = fmt::format("jorv-agent: failed to write a log line to {}: {}\n", output,
                                         std::strerror(errno));
  (void)write_all(2, notice);
}

}  // namespace

Field kv(std::string_view name, std::string_view text) {
  return Field{name, jorv::text::bounded_text(text, kMaxFieldBytes), true};
}
// Without this overload a char pointer would convert to bool ahead of string_view and be logged as
// true.
Field kv(std::string_view name, const char* text) { return kv(name, std::string_view(text ? text : "")); }
Field kv(std::string_view name, const std::string& text) { return kv(name, std::string_view(text)); }
Field kv(std::string_view name, int64_t v) { return Field{name, fmt::format("{}", v), false}; }
Field kv(std::string_view name, uint64_t v) { return Field{name, fmt::format("{}", v), false}; }
Field kv(std::string_view name, int v) { return Field{name, fmt::format("{}", v), false}; }
Field kv(std::string_view name, unsigned v) { return Field{name, fmt::format("{}", v), false}; }
Field kv(std::string_view name, long long v) { return Field{name, fmt::format("{}", v), false}; }
Field kv(std::string_view name, unsigned long long v) { return Field{name, fmt::format("{}", v), false}; }
Field kv(std::string_view name, double v) { return Field{name, fmt::format("{}", v), false}; }
Field kv(std::string_view name, bool v) { return Field{name, v ? "true" : "false", false}; }
// The value goes out without quotes or escapes, so line breaks in it stay line breaks; the size
// limit still applies.
Field raw(std::string_view name, std::string text) {
  if (text.size() > kMaxFieldBytes) text = jorv::text::bounded_text(text, kMaxFieldBytes);
  return Field{name, std::move(text), false};
}

std::string debug_quote(std::string_view text) {
  const std::string valid = wire::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out += '"';
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

// ---- filter ----

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  // The threshold for targets that no directive matches. A bare level replaces it, the last one
  // winning, so "net=debug" alone leaves other targets at error.
  f.bare_ = Level::Error;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) {
      any = true;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          f.bare_ = *level;
        } else if (std::all_of(item.begin(), item.end(), is_target_char)) {
          f.directives_.push_back(Directive{std::string(item), Level::Trace});  // a bare target admits every level
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = item.substr(0, eq);
        const auto level = parse_level(item.substr(eq + 1));
        // One bad item rejects the whole text, and spaces are trimmed only around an item: "net =
        // debug" fails because the target part keeps its trailing space.
        if (!level || target.empty() || !std::all_of(target.begin(), target.end(), is_target_char)) {
          return std::nullopt;
        }
        f.directives_.push_back(Directive{std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // An empty text would silence everything but errors; it falls through to the next source instead.
  if (!any) return std::nullopt;
  // Longest target first; among equal targets the later directive wins, as it was written last.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Sorting left equal targets inside one run of equal length, in written order. Each takes the
  // level of the last of them, since allows stops at the first match: "net=info,net=debug" ends
  // with both at debug.
  for (std::size_t i = 0; i + 1 < f.directives_.size(); ++i) {
    for (std::size_t j = i + 1; j < f.directives_.size() && f.directives_[j].target.size() == f.directives_[i].target.size(); ++j) {
      if (f.directives_[j].target == f.directives_[i].target) f.directives_[i].level = f.directives_[j].level;
    }
  }
  return f;
}

bool Filter::allows(Level level, std::string_view target) const {
  // With "warn,net=debug,net::tls=off" the order is net::tls, net: an error from "net::tls::x" is
  // dropped, "net::dns" passes up to debug and "disk" up to warn. The test is a plain prefix, so
  // "network" falls under net too.
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return passes(level, d.level);
  }
  return passes(level, bare_);
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> best = bare_;
  for (const Directive& d : directives_) {
    if (d.level && (!best || static_cast<int>(*d.level) > static_cast<int>(*best))) best = d.level;
  }
  return best;
}

// A source that is absent, blank or malformed hands over to the next one: environment,
// configuration, default.
Filter choose_filter(const char* env_value, const std::optional<std::string>& config_filter) {
  if (env_value) {
    if (auto f = Filter::parse(env_value)) return *f;
  }
  if (config_filter) {
    if (auto f = Filter::parse(*config_filter)) return *f;
  }
  // The result is dereferenced unchecked, so kDefaultFilter must be a text that parse accepts.
  return *Filter::parse(kDefaultFilter);
}

bool colours_enabled(const char* no_color, bool stdout_is_terminal) {
  if (no_color && *no_color && wire::is_valid_utf8(no_color)) return false;
  return stdout_is_terminal;
}

bool wants_helper_log(const char* helper_token, std::span<const std::string> args) {
  if (helper_token && wire::is_valid_utf8(helper_token)) return true;
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "remote-helper"; });
}

Result<int> open_helper_log(const std::string& path) {
  // Non-blocking for the open only, so a FIFO planted in the file's place cannot stall start-up.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail("opening {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is kept for the message.
    const int err = errno;
    ::close(fd);
    return fail("inspecting {}: {}", path, std::strerror(err));
  }
  // Checked on the open descriptor, so the answer concerns the very file that lines will go to; a
  // link count other than 1 means the file has another name too, or none left.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return fail("refusing {}: not a regular file of this user with a single link", path);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// ---- format ----

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // The leading space pads the word to five characters, so the text after it lines up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

std::string format_line(const LineParts& parts, bool with_target, bool colours) {
  std::string out;
  out.reserve(64 + parts.message.size());
  std::string time;
  // The time is rendered with zero nanoseconds, the final Z is taken off and six digits are put
  // back: 123456789 ns gives ".123456Z". The division cuts and does not round.
  wire::append_timestamp(time, wire::Timestamp{parts.time.secs, 0});
  if (!time.empty() && time.back() == 'Z') time.pop_back();
  fmt::format_to(std::back_inserter(time), ".{:06}Z", parts.time.nanos / 1000);
  if (colours) {
    out += kDim;
    out += time;
    out += kReset;
    out += ' ';
    out += level_colour(parts.level);
    out += level_text(parts.level);
    out += kReset;
    out += ' ';
  } else {
    out += time;
    out += ' ';
    out += level_text(parts.level);
    out += ' ';
  }
  if (with_target) {
    out += parts.target;
    out += ": ";
  }
  out += parts.message;
  for (const Field& f : parts.fields) {
    out += ' ';
    if (colours) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    if (f.quoted) out += debug_quote(f.value);
    else out += f.value;
  }
  out += '\n';
  return out;
}

// ---- pipeline ----

void install(Setup setup) {
  // The exchange lets exactly one call through; a second one ends the process.
  if (g_installed.exchange(true)) {
    static constexpr char kMessage[] = "failed to set global default subscriber\n";
    (void)write_all(2, std::string_view(kMessage, sizeof kMessage - 1));
    std::abort();
  }
  Pipeline& p = pipeline();
  p.setup = std::move(setup);
}

bool installed() { return g_installed.load(std::memory_order_acquire); }

void set_filter_for_tests(Filter filter) { pipeline().setup.filter = std::move(filter); }

void set_test_sink(TestSink sink) {
  Pipeline& p = pipeline();
  std::lock_guard lock(p.sink_mu);
  p.sink = std::move(sink);
  g_has_sink.store(static_cast<bool>(p.sink), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  return pipeline().setup.filter.allows(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const bool live = installed();
  const bool has_sink = g_has_sink.load(std::memory_order_acquire);
  if (!live && !has_sink) return;
  Pipeline& p = pipeline();
  if (!p.setup.filter.allows(level, target)) return;
  // Restored at the end, so a log call between a failed system call and its error handling does
  // not change errno.
  const int saved_errno = errno;
  LineParts parts{wire::Timestamp::now(), level, target, message,
                  std::span<const Field>(fields.begin(), fields.size())};
  // This line, for the LogBufWriter and the sink, names the target and has no colours; the console
  // and helper lines leave the target out.
  const std::string ring_line = format_line(parts, true, false);
  if (live) {
    const std::string console = p.setup.colours ? format_line(parts, false, true) : format_line(parts, false, false);
    {
      std::lock_guard lock(p.console_mu);
      if (!write_all(1, console)) report_output_failure("standard output");
    }
    if (p.setup.helper_log_fd >= 0) {
      // The file gets no colour codes; without colours the console line is already plain and is
      // reused.
      const std::string plain = p.setup.colours ? format_line(parts, false, false) : console;
      std::lock_guard lock(p.helper_mu);
      if (!write_all(p.setup.helper_log_fd, plain)) report_output_failure(kHelperLogPath);
    }
    LogBufWriter{}.write(ring_line);
  }
  if (has_sink) {
    std::lock_guard lock(p.sink_mu);
    // Tested again under the lock, since the sink may have been cleared after the flag was read.
    // The sink runs with sink_mu held, so it must not log or set a sink itself.
    if (p.sink) {
      std::string_view line = ring_line;
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      p.sink(level, target, line);
    }
  }
  errno = saved_errno;
}

void flush() {
  // Every output writes straight to its descriptor; only stdio's own buffers may hold bytes.
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace jorv::log
