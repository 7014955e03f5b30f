#include "shared/records/patching.h"

namespace jorv {

std::string default_source() { return "native"; }

}  // namespace jorv
