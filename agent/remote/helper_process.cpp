// The remote helper's process: its group kill and its reap.

#include "agent/remote/helper_process.h"

#include <signal.h>

namespace jorv {

HelperProcessHandle::~HelperProcessHandle() { kill_helper_child(*this); }

void kill_helper_child(HelperProcessHandle& handle) {
  std::optional<process::Child> child;
  std::lock_guard lock(handle.mutex);
  child.swap(handle.child);
  if (!child) return;
  // A group that has ended already is no error; the pid stays ours until the wait below.
  (void)child->kill_group(SIGKILL);
  (void)child->wait();
}

}  // namespace jorv
