// The session registry's ad-hoc flag.

#include "agent/connection/session_registry.h"

namespace jorv {

AdHocFlag make_ad_hoc_flag(bool ad_hoc) { return std::make_shared<std::atomic<bool>>(ad_hoc); }

}  // namespace jorv
