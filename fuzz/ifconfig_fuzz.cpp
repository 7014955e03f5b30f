// `ifconfig <interface>` output: any bytes give a MAC address (lower-case, six colon-separated
// pairs, never all zeros) or none, and a sorted list of distinct one-word addresses, never a
// crash; the telemetry holding the interface reaches the server as built.

#include "agent/base/text.h"
#include "agent/collect/inventory.h"
#include "fuzz/fuzz_support.h"

using namespace jorv;

namespace {

bool is_mac_text(std::string_view mac) {
  if (mac.size() != 17 || mac == "00:00:00:00:00:00") return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(fuzz::as_text(data, size));
  const NicInfo nic = inventory::nic_info_from_ifconfig("en0", output);
  if (nic.mac_address) fuzz::require(is_mac_text(*nic.mac_address), "not a MAC address", *nic.mac_address);
  for (std::size_t i = 0; i < nic.ip_addresses.size(); ++i) {
    const std::string& ip = nic.ip_addresses[i];
    const auto words = text::split_white_space(ip);
    // A word of nothing but '%' after "inet6 " leaves an empty text, as specified.
    fuzz::require(ip.empty() || (words.size() == 1 && words.front() == ip), "address is not one word", ip);
    if (i > 0) fuzz::require(nic.ip_addresses[i - 1] < ip, "addresses not sorted, or a duplicate", ip);
  }
  Telemetry telemetry;
  telemetry.primary_mac = nic.mac_address;
  telemetry.network_interfaces = {nic};
  telemetry.net_iface_count = 1;
  fuzz::require_survives_wire(agent_msg::Telemetry{"device", std::move(telemetry), Envelope::now()});
  return 0;
}
