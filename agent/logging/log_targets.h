#pragma once

// Every log target of the agent, each named once. A target names the part of the agent that
// writes the line; the filter (`JORV_LOG`, "info,jorv_agent::run=debug") and whoever reads the
// logs select lines by these exact texts, so a target keeps its text when code moves.

#include <string_view>

namespace jorv {

// The process's start and end.
inline constexpr std::string_view kMainTarget = "jorv_agent::main";
inline constexpr std::string_view kCrashlogTarget = "jorv_agent::crashlog";
// The `run` subcommand: the reconnect loop, the session, its command handler and the tasks it
// starts (terminals' arms, the daemon's remote-desktop session tasks, the capability reports).
inline constexpr std::string_view kRunTarget = "jorv_agent::run";
// Tasks that end with an escaped exception, and the blocking pool.
inline constexpr std::string_view kTaskTarget = "jorv_agent::task";
inline constexpr std::string_view kProtectedTokenTarget = "jorv_agent::protected_token::platform";

// The desktop: the Mac's own services, the desktop helper, the console user.
inline constexpr std::string_view kPlatformTarget = "jorv_agent::platform::macos";
inline constexpr std::string_view kMacosHelperTarget = "jorv_agent::macos_helper";
inline constexpr std::string_view kConsoleUserTarget = "jorv_agent::console_user";

// Device management.
inline constexpr std::string_view kDeviceTarget = "jorv_agent::device";
inline constexpr std::string_view kInstallTarget = "jorv_agent::install";
inline constexpr std::string_view kPackageTarget = "jorv_agent::package_install";
inline constexpr std::string_view kUpdateTarget = "jorv_agent::update";
inline constexpr std::string_view kUninstallTarget = "jorv_agent::uninstall::unix";

// Terminals, scripts and files.
inline constexpr std::string_view kTerminalTarget = "jorv_agent::terminal";
inline constexpr std::string_view kScriptTarget = "jorv_agent::script";
inline constexpr std::string_view kFilesTarget = "jorv_agent::files";

// Remote desktop: the remote helper process (and the daemon's side of its link), input, streams.
inline constexpr std::string_view kRemoteHelperTarget = "jorv_agent::remote_helper";
inline constexpr std::string_view kRemoteDesktopTarget = "jorv_agent::remote_desktop";
inline constexpr std::string_view kRelayTarget = "jorv_agent::relay";
inline constexpr std::string_view kWebCodecsTarget = "jorv_agent::webcodecs";
inline constexpr std::string_view kWebRtcTarget = "jorv_agent::webrtc";

}  // namespace jorv
