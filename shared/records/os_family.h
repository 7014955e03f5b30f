#pragma once

// The operating-system family of a snapshot, of the telemetry record and of the enrolment request.
// On the wire a bare string; this agent always reports `Macos`.

#include <array>
#include <cstdint>
#include <string_view>

#include "shared/wire/codec.h"

namespace jorv {

enum class OsFamily : uint8_t { Windows, Linux, Macos, Other };

}  // namespace jorv

namespace jorv::wire {

template <>
struct EnumNames<OsFamily> {
  static constexpr std::array<std::string_view, 4> wire = {"windows", "linux", "macos", "other"};
  static constexpr std::array<std::string_view, 4> debug = {"Windows", "Linux", "Macos", "Other"};
};

}  // namespace jorv::wire
