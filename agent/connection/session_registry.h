#pragma once

// The state one connection session shares between its command handler, its writer task and the
// feature tasks the handler starts: what later server messages must reach. A new, empty registry
// is made for every session; nothing survives a reconnect.
//
// Each map is its own shared object behind its own async mutex, so a task holds only the handles
// it needs. Lock order: `pending_closes` before `helpers` and before `pending_ice`; no other path
// holds two registry locks at once. The ad-hoc flag is a plain atomic.
//
// The maps are locked only by tasks on the session's I/O thread, where nothing waits on another
// party. A holder on another thread could be held up there (a blocking job, a full queue) while
// the command handler, which takes these locks one frame at a time, waits behind it with the whole
// session. Debug builds assert the rule.

#include <atomic>
#include <memory>

#include "agent/files/upload_registry.h"
#include "agent/remote/daemon/helper_registry.h"
#include "agent/shell/terminal_registry.h"

namespace jorv {

// True while the agent runs in ad-hoc support mode; relaxed loads and stores, nobody waits on it.
using AdHocFlag = std::shared_ptr<std::atomic<bool>>;
AdHocFlag make_ad_hoc_flag(bool ad_hoc);

struct SessionRegistry {
  AdHocFlag ad_hoc;
  std::shared_ptr<HelperMap> helpers;
  std::shared_ptr<PendingCloseMap> pending_closes;
  std::shared_ptr<PendingIceMap> pending_ice;
  std::shared_ptr<TerminalMap> terminals;
  std::shared_ptr<UploadMap> uploads;
};

// A new, empty registry whose maps are kept to the calling thread, the session's I/O thread.
SessionRegistry make_session_registry(bool ad_hoc);

}  // namespace jorv
