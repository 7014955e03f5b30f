#pragma once

// Facts about the running system that enrolment and diagnostics report. Synchronous, callable
// from any thread; none of them logs.
//
// This build's stand-in answers a fixed macOS version (kStandinMacosVersion). Tests change it with
// `set_standin_macos_version` in-process, or with the environment variable
// JORV_STANDIN_MACOS_VERSION for a child process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::platform {

// The host name as the operating system gives it (gethostname), raw bytes; nothing when it
// cannot be read.
std::optional<std::string> host_name_bytes();

// A string value of sysctl by name ("kern.osproductversion"); nothing when it cannot be read.
std::optional<std::string> sysctl_string(std::string_view name);

// The program that prints the OS product version on standard output, with its arguments:
// `sw_vers -productVersion` on macOS (found through PATH).
struct ProductVersionTool {
  std::string program;
  std::vector<std::string> args;
};
ProductVersionTool product_version_tool();

inline constexpr std::string_view kStandinMacosVersion = "14.5";
// The version the stand-in reports; nothing restores the default (or the environment's value).
void set_standin_macos_version(std::optional<std::string> version);

}  // namespace jorv::platform
