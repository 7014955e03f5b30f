// The installed agent's fixed locations, placed for this machine.

#include "agent/device/bundle.h"

#include "platform/system_paths.h"

namespace jorv::bundle {

Result<std::string> placed(std::string_view macos_path) { return platform::system_path(macos_path); }

}  // namespace jorv::bundle
