#include "tools/wire_check_types.h"

#include <array>

namespace jorv::tools {

std::span<const WireCheckType> wire_check_types() {
  static const std::array<WireCheckType, 6> kTypes = {{
      {"server", nullptr},
      {"agent", nullptr},
      {"helper-request", nullptr},
      {"helper-response", nullptr},
      {"input-event", nullptr},
      {"redeem-response", nullptr},
  }};
  return kTypes;
}

}  // namespace jorv::tools
