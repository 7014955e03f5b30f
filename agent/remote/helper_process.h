#pragma once

// The process of a running remote helper: the spawned child, which leads its own process group,
// held until the daemon ends the helper. The daemon never waits for a helper to end by itself: the
// helper's whole group is sent SIGKILL and the spawned pid reaped, either when the last share of
// its handle goes or when a kill timer fires (helper_kill_timer.h). The pid is reaped only after
// the group was signalled, so it cannot be reused by a stranger's group in between.
//
// A handle may be shared by any tasks and threads; kills of one helper are serialised by its lock,
// and the signal and the reap happen once. The kill blocks its thread until the reap, which after
// SIGKILL returns promptly.

#include <sys/types.h>

#include <mutex>
#include <optional>

#include "agent/process/child.h"

namespace jorv {

struct HelperProcessHandle {
  explicit HelperProcessHandle(process::Child child) : pid(child.pid()), child(std::move(child)) {}
  ~HelperProcessHandle();
  HelperProcessHandle(const HelperProcessHandle&) = delete;
  HelperProcessHandle& operator=(const HelperProcessHandle&) = delete;

  const pid_t pid;  // also the id of the helper's process group
  std::mutex mutex;
  std::optional<process::Child> child;  // empty once killed
};

// SIGKILL to the helper's process group, then the reap of the spawned pid. Safe to call any number
// of times and from any thread; only the first call does anything.
void kill_helper_child(HelperProcessHandle& handle);

}  // namespace jorv
