#pragma once

// The envelope that ends every report but "script_output" and "script_result": when the report was
// made. A report read without one (or with one that has no "ts") is stamped with the time of
// reading, taken from `envelope_clock`, which tests replace to fix that time.

#include <atomic>
#include <tuple>

#include "shared/wire/codec.h"

namespace jorv {

using EnvelopeClock = wire::Timestamp (*)();

// The clock behind both `Envelope::now()` and the reading default. Any thread may read it; only
// tests set it, before the reads they check.
std::atomic<EnvelopeClock>& envelope_clock();

struct Envelope {
  wire::Timestamp ts;

  // Every component that builds a report stamps it with this.
  static Envelope now() { return Envelope{envelope_clock().load()()}; }
  static wire::Timestamp reading_time() { return envelope_clock().load()(); }

  static constexpr std::string_view wire_name = "Envelope";
  static constexpr auto wire_fields() {
    return std::tuple{wire::field("ts", &Envelope::ts).defaulted(&Envelope::reading_time)};
  }
  bool operator==(const Envelope&) const = default;
};

// The `envelope` member of a kind: always written, stamped with the time of reading when absent.
template <class K>
constexpr auto envelope_field() {
  return wire::field("envelope", &K::envelope).defaulted(&Envelope::now);
}

}  // namespace jorv
