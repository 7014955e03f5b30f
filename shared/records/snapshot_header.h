#pragma once

// The five fields that open every inventory and patch-scan snapshot, in this order: hostname, os,
// os_version, agent_version, captured_at. Each snapshot declares the five members itself (so it
// stays a plain aggregate) and splices these descriptors in front of its own.

#include <tuple>

#include "shared/records/os_family.h"
#include "shared/wire/codec.h"

namespace jorv {

template <class S>
constexpr auto snapshot_header_fields() {
  using wire::field;
  return std::tuple{field("hostname", &S::hostname), field("os", &S::os), field("os_version", &S::os_version),
                    field("agent_version", &S::agent_version), field("captured_at", &S::captured_at)};
}

}  // namespace jorv
