// The remote helper's process: its group kill and its reap.

#include "agent/remote/daemon/helper_process.h"

#include <signal.h>

#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/async_child.h"
#include "agent/remote/link/helper_link.h"

namespace jorv {

HelperProcessHandle::~HelperProcessHandle() { kill_helper_child(*this); }

void kill_helper_child(HelperProcessHandle& handle) {
  std::optional<process::Child> child;
  std::lock_guard lock(handle.mutex);
  child.swap(handle.child);
  if (!child) return;
  // A group that has ended already is no error; the pid stays ours until the reap.
  (void)child->kill_group(SIGKILL);
  if (!handle.reaper) {
    (void)child->wait();
    return;
  }
  auto watched = process::reap_when_ended(handle.reaper, std::move(*child));
  if (!watched) {
    log::warn(kRemoteHelperTarget, "cannot watch the killed helper for its end; it stays a zombie",
              {log::kv("pid", static_cast<int64_t>(handle.pid)), log::kv("error", watched.error().full())});
  }
}

}  // namespace jorv
