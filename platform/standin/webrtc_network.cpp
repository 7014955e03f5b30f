// The stand-in's loopback-only ICE setting for tests.

#include "platform/webrtc_network.h"

#include <cstdlib>
#include <cstring>

namespace jorv::platform {

bool ice_loopback_only() {
  const char* value = std::getenv(kIceLoopbackEnv);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace jorv::platform
