// The stand-in's override of the patch job's limit, from the environment (platform/standin/settings.h).

#include "platform/job_limits.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/standin/settings.h"

namespace jorv::platform {

std::optional<std::chrono::seconds> patch_job_limit_override() {
  const char* env = std::getenv(std::string(standin::kPatchLimitEnv).c_str());
  if (env == nullptr) return std::nullopt;
  const std::string_view text(env);
  long long secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc{} || end != text.data() + text.size() || secs < 1) return std::nullopt;
  return std::chrono::seconds(secs);
}

}  // namespace jorv::platform
