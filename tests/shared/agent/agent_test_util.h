#pragma once

// Helpers for the report and record tests: a fixed envelope clock, and read-then-write of a text
// giving "ok <written text>" or "error <error text>", so one table row states both outcomes.

#include <string>
#include <string_view>

#include "shared/agent_message.h"
#include "shared/wire/codec.h"
#include "shared/wire/parser.h"

namespace jorv::testing {

// 2026-03-01T08:15:00Z: the time every report read without an envelope time gets in these tests.
inline wire::Timestamp fixed_reading_time() { return wire::Timestamp::from_civil(2026, 3, 1, 8, 15, 0); }
inline constexpr std::string_view kFixedReadingTimeText = "2026-03-01T08:15:00Z";

// Replaces the envelope clock for the life of the guard.
class FixedEnvelopeClock {
 public:
  explicit FixedEnvelopeClock(EnvelopeClock clock = &fixed_reading_time) : saved_(envelope_clock().exchange(clock)) {}
  ~FixedEnvelopeClock() { envelope_clock().store(saved_); }
  FixedEnvelopeClock(const FixedEnvelopeClock&) = delete;
  FixedEnvelopeClock& operator=(const FixedEnvelopeClock&) = delete;

 private:
  EnvelopeClock saved_;
};

inline std::string reread_agent_message(std::string_view text) {
  auto msg = decode_agent_message(text);
  if (!msg) return "error " + msg.error().text();
  return "ok " + encode_agent_message(*msg);
}

// A record read from a whole JSON text by its field table, then written again.
template <class T>
Expected<T, wire::DecodeError> decode_record(std::string_view text) {
  try {
    wire::Parser p(text);
    wire::Value v = p.parse_value();
    p.expect_end();
    return wire::Codec<T>::read(v);
  } catch (wire::DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
}

template <class T>
std::string encode_record(const T& r) {
  std::string out;
  wire::Writer w(out);
  wire::Codec<T>::write(w, r);
  return out;
}

template <class T>
std::string reread_record(std::string_view text) {
  auto r = decode_record<T>(text);
  if (!r) return "error " + r.error().text();
  return "ok " + encode_record(*r);
}

}  // namespace jorv::testing
