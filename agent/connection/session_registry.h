#pragma once

// The state one connection session shares between its command handler, its writer task and the
// feature tasks the handler starts: what later server messages must reach. A new, empty registry
// is made for every session; nothing survives a reconnect.
//
// Each map is its own shared object behind its own async mutex, so a task holds only the handles
// it needs. Lock order: `pending_closes` before `helpers` and before `pending_ice`; no other path
// holds two registry locks at once. The ad-hoc flag is a plain atomic.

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

}  // namespace jorv
