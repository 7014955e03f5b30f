#pragma once

// Where the installed agent lives on a Mac: the signed application bundle, its LaunchDaemon and
// the files around them. Fixed locations, none configurable; the install, the self-update, the
// restart watchdog and the server's uninstall all name them from here.
//
// Each constant is the macOS path as written into property lists and scripts; `placed` gives the
// file the agent actually touches (the same path on a Mac, under JORV_STANDIN_ROOT on the stand-in,
// refused without it). Callable from any thread.

#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::bundle {

inline constexpr std::string_view kApp = "/Applications/JorvAgent.app";
inline constexpr std::string_view kMacOsDir = "/Applications/JorvAgent.app/Contents/MacOS";
inline constexpr std::string_view kResourcesDir = "/Applications/JorvAgent.app/Contents/Resources";
inline constexpr std::string_view kBinary = "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent";
inline constexpr std::string_view kInfoPlist = "/Applications/JorvAgent.app/Contents/Info.plist";
inline constexpr std::string_view kEntitlements =
    "/Applications/JorvAgent.app/Contents/Resources/jorv-agent.entitlements";
inline constexpr std::string_view kLinkDir = "/usr/local/bin";
inline constexpr std::string_view kLink = "/usr/local/bin/jorv-agent";
inline constexpr std::string_view kDaemonPlist = "/Library/LaunchDaemons/com.jorv.agent.plist";
inline constexpr std::string_view kLabel = "com.jorv.agent";
inline constexpr std::string_view kServiceTarget = "system/com.jorv.agent";
inline constexpr std::string_view kStdoutLog = "/var/log/jorv-agent.log";
inline constexpr std::string_view kStderrLog = "/var/log/jorv-agent.err";
inline constexpr std::string_view kBackupDir = "/Library/Application Support/jorv";
inline constexpr std::string_view kBackup = "/Library/Application Support/jorv/jorv-agent.old";
// Root appends here; a fixed name in a shared temporary folder could be a planted link.
inline constexpr std::string_view kWatchdogLog = "/var/log/jorv-agent-update.log";
inline constexpr std::string_view kSigningIdentityName = "Jorv RMM Local Code Signing";

// The file behind a macOS path, for this machine.
Result<std::string> placed(std::string_view macos_path);

}  // namespace jorv::bundle
