#pragma once

// Facts about the running system that enrolment and diagnostics report. Synchronous, callable
// from any thread; none of them logs.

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

}  // namespace jorv::platform
