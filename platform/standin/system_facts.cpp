// System facts of this build: the host name is the machine's own; the macOS version, which has no
// source here, is a setting (platform/standin/settings.h).

#include "platform/system_facts.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/standin/settings.h"

namespace jorv::platform {

namespace {

std::mutex g_mutex;
std::optional<std::string> g_version;

std::string standin_version() {
  {
    std::lock_guard lock(g_mutex);
    if (g_version) return *g_version;
  }
  if (const char* env = std::getenv(std::string(standin::kMacosVersionEnv).c_str()); env && *env) return env;
  return std::string(standin::kDefaultMacosVersion);
}

}  // namespace

std::optional<std::string> host_name_bytes() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> sysctl_string(std::string_view name) {
  if (name == "kern.osproductversion") return standin_version();
  return std::nullopt;
}

ProductVersionTool product_version_tool() {
  // Prints the version the way sw_vers does: the dotted number and a line feed.
  return {"/bin/echo", {standin_version()}};
}

void standin::set_macos_version(std::optional<std::string> version) {
  std::lock_guard lock(g_mutex);
  g_version = std::move(version);
}

}  // namespace jorv::platform
