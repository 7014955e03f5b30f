// `brew outdated --json=v2` output: any bytes give formulae and casks (nothing for what is not a
// JSON object), never a crash; every entry's id, key and name agree, and the patch-scan report
// holding them reaches the server as built.

#include "agent/collect/patch_scan.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PatchScanSnapshot scan;
  scan.patches = patch_scan::parse_brew_outdated_json(fuzz::as_text(data, size));
  for (const PendingPatch& p : scan.patches) {
    fuzz::require(p.patch_type == PatchType::ThirdParty, "a Homebrew item that is not third-party", p.patch_id);
    fuzz::require(p.app_name && p.title == *p.app_name, "title and name differ", p.title);
    fuzz::require(p.app_key && *p.app_key == "homebrew." + p.title, "key does not name the item", p.title);
    fuzz::require(p.patch_id == std::string(kThirdPartyPatchPrefix) + *p.app_key, "id does not hold the key",
                  p.patch_id);
  }
  fuzz::require_survives_wire(agent_msg::PatchScan{"device", std::move(scan), Envelope::now()});
  return 0;
}
