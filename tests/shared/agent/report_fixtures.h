/*
 * Holds ready-made JSON texts of device records, so that report tables can embed a valid record
 * without spelling it out. The inventory texts are joined from one shared header, and inline gives
 * the program a single copy of each string.
 */
#pragma once

// Small valid texts of the records the reports carry, for the report tables.

#include <string>

namespace jorv::testing {

// The numbers agree with each other: 50 of 100 bytes is mem_pct 50.0, 10 of 1000 is disk_pct 1.0,
// and net_iface_count matches the one interface listed.
inline const std::string kTelemetryText =
    R"({"os":"macos","os_version":"14.4","agent_version":"0.1.0","hostname":"mac","uptime_secs":10,)"
    R"("cpu_cores":8,"cpu_pct":12.5,"mem_total_bytes":100,"mem_used_bytes":50,"disk_total_bytes":1000,)"
    R"("disk_used_bytes":10,"mem_pct":50.0,"disk_pct":1.0,"net_iface_count":1,"primary_mac":"aa:bb",)"
    R"("network_interfaces":[{"name":"en0","mac_address":"aa:bb","ip_addresses":["10.0.0.2"],"is_up":true}],)"
    R"("captured_at":"2026-03-01T08:00:00Z"})";

// Has no braces; users add them and continue with a comma. It must stay above them, because they
// copy it during initialization.
inline const std::string kHeader =
    R"("hostname":"mac","os":"macos","os_version":"14.4","agent_version":"0.1.0","captured_at":"2026-03-01T08:00:00Z")";

inline const std::string kHardwareText =
    "{" + kHeader +
    R"(,"cpu":{"model":"M2","physical_cores":8,"logical_cores":8,"base_ghz":3.5},)"
    R"("memory":{"total_bytes":16,"available_bytes":8},)"
    R"("disks":[{"device":"disk1","model":null,"kind":"unknown","total_bytes":100,"available_bytes":50,)"
    R"("file_system":"apfs","mount_point":"/"}],"nics":[],"displays":[],)"
    R"("bios":{"vendor":null,"version":null,"release_date":null},"battery":null,"usb_devices":[]})";

inline const std::string kSoftwareText =
    "{" + kHeader +
    R"(,"installed_apps":[{"name":"wget","version":"1.24","publisher":"Homebrew","install_date":null,"install_location":null}]})";

inline const std::string kServicesText = "{" + kHeader + R"(,"services":[]})";
inline const std::string kTasksText = "{" + kHeader + R"(,"tasks":[]})";

inline const std::string kPatchScanText = "{" + kHeader + R"(,"patches":[]})";

}  // namespace jorv::testing
