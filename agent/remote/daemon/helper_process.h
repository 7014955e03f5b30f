#pragma once

// The process of a running remote helper: the spawned child, which leads its own process group,
// held until the daemon ends the helper. The daemon never waits for a helper to end by itself: the
// helper's whole group is sent SIGKILL and the spawned pid reaped, either when the last share of
// its handle goes or when a kill timer fires (helper_kill_timer.h). The pid is reaped only after
// the group was signalled, so it cannot be reused by a stranger's group in between.
//
// A handle may be shared by any tasks and threads; kills of one helper are serialised by its lock,
// and the signal and the reap happen once. The kill never waits for the helper: the reap happens
// on `reaper`, the event loop, once the child has ended and its exit status is ours to take (a
// helper its own user holds under ptrace is reaped only after its tracer lets go). A handle that
// never got an event loop (its spawn was abandoned on the blocking pool) reaps on the killing
// thread, which is then that pool's.

#include <sys/types.h>

#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "agent/process/child.h"

namespace jorv {

struct HelperProcessHandle {
  explicit HelperProcessHandle(process::Child child, boost::asio::any_io_executor reaper = {})
      : pid(child.pid()), reaper(std::move(reaper)), child(std::move(child)) {}
  ~HelperProcessHandle();
  HelperProcessHandle(const HelperProcessHandle&) = delete;
  HelperProcessHandle& operator=(const HelperProcessHandle&) = delete;

  const pid_t pid;  // also the id of the helper's process group
  boost::asio::any_io_executor reaper;  // set once, before the handle is shared
  std::mutex mutex;
  std::optional<process::Child> child;  // empty once killed
};

// SIGKILL to the helper's process group, then the reap of the spawned pid once it has ended. Safe to
// call any number of times and from any thread; only the first call does anything.
void kill_helper_child(HelperProcessHandle& handle);

}  // namespace jorv
