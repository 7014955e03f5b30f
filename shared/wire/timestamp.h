#pragma once

// A UTC instant with nanosecond resolution, kept as seconds plus nanoseconds so that every year
// the wire grammar admits fits (a nanosecond chrono time point stops at 2262).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/expected.h"

namespace jorv::wire {

struct Timestamp {
  int64_t secs = 0;    // seconds since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;  // 0 .. 999'999'999

  static Timestamp now();
  static Timestamp from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                              unsigned second, uint32_t nanos = 0);
  auto operator<=>(const Timestamp&) const = default;
};

// RFC 3339 in UTC: 2026-03-01T08:15:00Z with 0, 3, 6 or 9 fraction digits.
void append_timestamp(std::string& out, Timestamp t);
std::string format_timestamp(Timestamp t);

// The reading grammar, with its relaxed forms; the error is one of the fixed timestamp texts.
Expected<Timestamp, std::string> parse_timestamp(std::string_view s);

}  // namespace jorv::wire
