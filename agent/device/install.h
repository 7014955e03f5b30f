#pragma once

// The `install` and `uninstall` subcommands: lay out, sign, load, unload and remove the application
// bundle and its LaunchDaemon, and the texts of the property lists they write.
//
// Called on the main thread by the subcommands; blocking (files and child processes). Both need
// root; on the stand-in every file and program lies under JORV_STANDIN_ROOT and they are refused
// without it. Logging goes to "jorv_agent::install".

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::install {

// The bundle's Info.plist (772 bytes) and entitlements file (264 bytes).
std::string_view info_plist();
std::string_view entitlements_plist();

// The LaunchDaemon property list that runs `binary run [--config config]`. `&`, `<` and `>` in
// the paths are written as entities; other paths appear exactly as given.
std::string launchdaemon_plist(std::string_view binary, std::optional<std::string_view> config);

// Whether `path` names the bundle binary `bundle_binary` (byte-equal or component by component).
bool is_app_bundle_binary(std::string_view path, std::string_view bundle_binary);

// Writes `bytes` to `path`, replacing the file (context "writing {path}").
Result<Unit> write_file(const std::string& path, std::string_view bytes);

// `binary`: the program to install (none: the running executable). `config`: passed to `run`.
Result<Unit> install_launchdaemon(std::optional<std::string> binary, std::optional<std::string> config);
Result<Unit> uninstall_launchdaemon();

// `launchctl bootstrap system <plist>`, or `kickstart -k` when the service is already loaded.
Result<Unit> launchctl_bootstrap();

}  // namespace jorv::install
