// The macOS product version, the host name and the OS version text, read through the platform's
// tools.

#include "agent/collect/os_version.h"

#include <charconv>

#include "agent/process/command_runner.h"
#include "platform/system_facts.h"
#include "shared/wire/utf8.h"

namespace jorv {

namespace {

// Reads the macOS version and host name and turns them into values that can be compared or
// reported. Tool output is repaired to UTF-8, trimmed, cut at its dots and parsed number by
// number, and at_least then compares the result with a minimum. Facts reported as text fall back
// to "unknown" instead.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// from_chars accepts no plus sign, so one is removed first. The whole text must be digits that fit
// 32 bits: "14b" and "4294967296" are rejected.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ProductVersion> parse_product_version(std::string_view output) {
  const std::string text = wire::utf8_lossy(output);
  std::string_view rest = trim(text);
  std::optional<std::string_view> parts[3];
  for (auto& part : parts) {
    // A null view marks the end of the input, while "14." leaves an empty but non-null rest that
    // becomes an unparsable part.
    if (rest.data() == nullptr) break;
    const auto dot = rest.find('.');
    part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  const auto major = parts[0] ? parse_u32(*parts[0]) : std::nullopt;
  if (!major) return std::nullopt;
  // "14.x.2" therefore gives 14.0.2, not a failure.
  const auto number = [](const std::optional<std::string_view>& p) { return p ? parse_u32(*p).value_or(0) : 0u; };
  return ProductVersion{*major, number(parts[1]), number(parts[2])};
}

std::optional<ProductVersion> macos_product_version() {
  const platform::ProductVersionTool tool = platform::product_version_tool();
  auto out = run_output(tool.program, tool.args);
  if (!out || !out->status.success()) return std::nullopt;
  return parse_product_version(out->stdout_text);
}

// The first differing part decides: 13.0.0 satisfies 12.3.0, but 12.2.9 does not.
bool at_least(const ProductVersion& v, const ProductVersion& minimum) {
  if (v.major != minimum.major) return v.major > minimum.major;
  if (v.minor != minimum.minor) return v.minor > minimum.minor;
  return v.patch >= minimum.patch;
}

// The choice matters just for a name that was read but is invalid; an unreadable one gives
// "unknown" either way.
std::string host_name(InvalidHostName invalid) {
  const auto raw = platform::host_name_bytes();
  if (!raw) return std::string(kUnknownFact);
  if (wire::is_valid_utf8(*raw)) return *raw;
  return invalid == InvalidHostName::Unknown ? std::string(kUnknownFact) : wire::utf8_lossy(*raw);
}

std::string os_product_version_text() {
  return platform::sysctl_string("kern.osproductversion").value_or(std::string(kUnknownFact));
}

}  // namespace jorv
