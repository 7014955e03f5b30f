// `softwareupdate --list` output: any bytes give a list of macOS updates, never a crash; every
// entry carries a label and a title free of surrounding white space and line breaks, and the
// patch-scan report holding them reaches the server as built.

#include "agent/base/text.h"
#include "agent/collect/patch_scan.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

namespace {

void require_clean(std::string_view value, const char* what) {
  fuzz::require(text::trim_white_space(value) == value, what, value);
  fuzz::require(value.find('\n') == std::string_view::npos, what, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PatchScanSnapshot scan;
  scan.patches = patch_scan::parse_softwareupdate_list(fuzz::as_text(data, size));
  for (const PendingPatch& p : scan.patches) {
    fuzz::require(p.patch_type == PatchType::Os && !p.app_key, "an update that is not a macOS update", p.patch_id);
    require_clean(p.patch_id, "label not trimmed");
    require_clean(p.title, "title not trimmed");
    if (p.app_available_version) require_clean(*p.app_available_version, "version not trimmed");
  }
  fuzz::require_survives_wire(agent_msg::PatchScan{"device", std::move(scan), Envelope::now()});
  return 0;
}
