// `brew list --versions` output: any bytes give the installed packages, never a crash; they come
// sorted by name then version without duplicates, each name a single word, and the inventory
// holding them reaches the server as built.

#include "agent/base/text.h"
#include "agent/collect/inventory.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SoftwareSnapshot software;
  software.installed_apps = inventory::parse_brew_list_output(fuzz::as_text(data, size));
  const auto& apps = software.installed_apps;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const InstalledApp& app = apps[i];
    const auto words = text::split_white_space(app.name);
    fuzz::require(words.size() == 1 && words.front() == app.name, "name is not one word", app.name);
    fuzz::require(app.publisher == "Homebrew", "publisher is not Homebrew", app.name);
    if (i > 0) {
      const InstalledApp& before = apps[i - 1];
      fuzz::require(std::tie(before.name, before.version) < std::tie(app.name, app.version),
                    "not sorted, or a duplicate", app.name);
    }
  }
  fuzz::require_survives_wire(
      agent_msg::Inventory{"device", HardwareSnapshot{}, std::move(software), std::nullopt, std::nullopt, Envelope::now()});
  return 0;
}
