#pragma once

// What this Mac is: its macOS product version, as the version checks need it, and the texts
// enrolment and diagnostics report (host name, kern.osproductversion).
//
// Synchronous and callable from any thread; `macos_product_version` blocks while its tool runs.
// Nothing here logs or fails: a fact that cannot be read comes back absent or as "unknown".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jorv {

struct ProductVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const ProductVersion&) const = default;
};

// The dotted version a product-version tool printed: surrounding white space trimmed, the major
// number required, a missing or unparsable minor or patch counted as 0, further parts ignored.
std::optional<ProductVersion> parse_product_version(std::string_view output);

// Runs `sw_vers -productVersion` (this build: the platform's stand-in tool) and parses its output;
// absent when it cannot start, fails, or prints no major number.
std::optional<ProductVersion> macos_product_version();

// Screen capture, and therefore enrolment, needs this release or later.
inline constexpr ProductVersion kMinimumMacosVersion{12, 3, 0};
bool at_least(const ProductVersion& v, const ProductVersion& minimum);

inline constexpr std::string_view kUnknownFact = "unknown";

// How a host name that is not valid UTF-8 is reported: enrolment sends "unknown", diagnostics
// show it with the invalid sequences replaced.
enum class InvalidHostName { Unknown, Replace };
std::string host_name(InvalidHostName invalid);

// sysctl "kern.osproductversion", or "unknown".
std::string os_product_version_text();

}  // namespace jorv
