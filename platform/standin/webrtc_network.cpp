// The stand-in's loopback-only ICE setting for tests.

#include "platform/webrtc_network.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/standin/settings.h"

namespace jorv::platform {

bool ice_loopback_only() {
  const char* value = std::getenv(std::string(standin::kIceLoopbackEnv).c_str());
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace jorv::platform
