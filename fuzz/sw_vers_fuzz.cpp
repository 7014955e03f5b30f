// `sw_vers -productVersion` output: any bytes give a version or none, never a crash; a version
// read back from its dotted form is the same, and the enrolment check orders it consistently.

#include <string>

#include "agent/collect/os_version.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto version = parse_product_version(fuzz::as_text(data, size));
  if (!version) return 0;
  const std::string dotted =
      std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
  fuzz::require(parse_product_version(dotted + "\n") == version, "version does not read back", dotted);
  fuzz::require(at_least(*version, *version), "a version is not at least itself", dotted);
  fuzz::require(at_least(*version, kMinimumMacosVersion) == (*version >= kMinimumMacosVersion),
                "the minimum check disagrees with the order", dotted);
  return 0;
}
