// The session registry and its ad-hoc flag.

#include "agent/connection/session_registry.h"

#include <thread>

namespace jorv {

AdHocFlag make_ad_hoc_flag(bool ad_hoc) { return std::make_shared<std::atomic<bool>>(ad_hoc); }

SessionRegistry make_session_registry(bool ad_hoc) {
  // Aggregate initialisation: the values must stand in the order of the struct's fields.
  SessionRegistry registry{make_ad_hoc_flag(ad_hoc),         std::make_shared<HelperMap>(),
                           std::make_shared<PendingCloseMap>(), std::make_shared<PendingIceMap>(),
                           std::make_shared<TerminalMap>(),     std::make_shared<UploadMap>()};
  // The maps are bound to whichever thread calls this, so it must be called on the session's I/O
  // thread. A map added to the registry needs its own `keep_to_thread` line below.
  const std::thread::id io_thread = std::this_thread::get_id();
  registry.helpers->keep_to_thread(io_thread);
  registry.pending_closes->keep_to_thread(io_thread);
  registry.pending_ice->keep_to_thread(io_thread);
  registry.terminals->keep_to_thread(io_thread);
  registry.uploads->keep_to_thread(io_thread);
  return registry;
}

}  // namespace jorv
