#pragma once

// agent/logging/ is the logging pipeline: this facade, its set-up and filter, the in-memory ring,
// archiving of the helper log and the crash and fatal-signal handlers (the runtime reports escaped
// exceptions through them). A building block: it may use base/ and process/ only.
//
// The agent's logging facade. Every line goes to standard output (without its target), to the
// in-memory ring (with its target) and, inside a remote helper, to the helper log.
//
// Callable from any thread; a line is formatted once and written whole under one lock.
// Targets name the emitting module, like "jorv_agent::run"; the filter picks the level per target
// by the longest matching target prefix.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace jorv::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// A logged value is cut to this many bytes, with "… (N bytes)" appended: much of what is logged
// comes from the server or a helper, and one huge text must not flood the outputs or push every
// other line out of the ring.
inline constexpr std::size_t kMaxFieldBytes = 4096;

// One name=value pair after the message. A quoted value is written in double quotes with
// escapes; an unquoted one verbatim (numbers, booleans, diagnostic forms). Texts are cut to
// kMaxFieldBytes when the field is made.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;
};

Field kv(std::string_view name, std::string_view text);
Field kv(std::string_view name, const char* text);
Field kv(std::string_view name, const std::string& text);
Field kv(std::string_view name, int64_t v);
Field kv(std::string_view name, uint64_t v);
Field kv(std::string_view name, int v);
Field kv(std::string_view name, unsigned v);
Field kv(std::string_view name, long long v);
Field kv(std::string_view name, unsigned long long v);
Field kv(std::string_view name, double v);
Field kv(std::string_view name, bool v);
// Written unquoted, for values already in their diagnostic form.
Field raw(std::string_view name, std::string text);

// The diagnostic form of a text: double quotes with \" \\ \n \r \t and \u{..} escapes.
std::string debug_quote(std::string_view text);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}

// A test seam: receives every line that passes the filter, as the ring stores it
// ("<time> <LEVEL> <target>: <message> <fields>"). Pass an empty function to remove it.
using TestSink = std::function<void(Level, std::string_view target, std::string_view line)>;
void set_test_sink(TestSink sink);

}  // namespace jorv::log
