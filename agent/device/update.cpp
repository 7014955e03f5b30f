// Removal at start-up of a replacement executable that an interrupted update left staged.

#include "agent/device/update.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "agent/logging/log.h"
#include "platform/executable_path.h"

namespace jorv {

namespace {
constexpr std::string_view kUpdateTarget = "jorv_agent::update";
}

void remove_stale_update_artifacts_beside(std::string_view executable_path) {
  const std::string staged = std::string(executable_path) + ".new";
  struct stat st {};
  if (::lstat(staged.c_str(), &st) != 0) return;
  if (::unlink(staged.c_str()) == 0) {
    log::info(kUpdateTarget, "removed stale update artifact", {log::kv("path", staged)});
  } else {
    const std::string error = std::strerror(errno);
    log::warn(kUpdateTarget, "failed to remove stale update artifact", {log::kv("error", error), log::kv("path", staged)});
  }
}

void remove_stale_update_artifacts() {
  auto self = platform::current_executable_path();
  if (!self) return;
  remove_stale_update_artifacts_beside(*self);
}

}  // namespace jorv
