// The agent's temporary directory, from the environment or the system.

#include "agent/base/temp_directory.h"

#include <cstdlib>

#include "platform/system_paths.h"

namespace jorv {

std::filesystem::path temporary_directory() {
  // An empty TMPDIR would put files in the working directory (the root, for the daemon).
  if (const char* env = std::getenv(kTempDirEnv.data()); env != nullptr && *env != '\0') return env;
  if (auto per_user = platform::per_user_temp_dir()) return *per_user;
  return kFallbackTempDir;
}

}  // namespace jorv
