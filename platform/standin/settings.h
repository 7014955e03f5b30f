#pragma once

// How a person or a test sets up the Mac this build stands in for: every environment variable the
// stand-in reads, in one table (each constant names one; its comment says which file of
// platform/standin/ reads it and what it means), then the settings tests make in-process.
//
// The variables are read at every call unless their entry says otherwise, so a test may set one
// for its own duration; the agent's children (the helpers, the tools) inherit them. Nothing
// outside platform/standin/ reads them: a Mac build has none of them. scripts/demo.sh sets the
// ones a demo needs (with a root that scripts/standin-root.sh fills); tests and benchmarks set
// them with ScopedEnv or in a child's environment. The in-process settings are thread-safe; a
// test makes them before the code under test runs.

#include <optional>
#include <string>
#include <string_view>

namespace jorv::platform::standin {

// system_paths.cpp. The stand-in root R: an absolute macOS path P becomes R + P, and a program
// that changes the machine comes from R only, never from PATH ("shutdown" is R/sbin/shutdown,
// "/usr/bin/caffeinate" is R/usr/bin/caffeinate; a script that changes the machine runs with
// R/usr/bin:R/bin:R/usr/sbin:R/sbin before its PATH). The agent may replace or delete a file of
// the machine only when it lies under R. Without R, or with an R that is not absolute or is this
// machine's own root, every such call is refused with an error naming the variable, so nothing
// starts and no file of this machine is touched.
inline constexpr std::string_view kRootEnv = "JORV_STANDIN_ROOT";

// system_paths.cpp. The per-user temporary directory the system reports; none when unset.
inline constexpr std::string_view kUserTempDirEnv = "JORV_STANDIN_USER_TEMP_DIR";

// console_user.cpp and screen_capture.cpp. The account signed in at the console, looked up in the
// user database; nobody when unset or unknown. With it the screen shows one display unless
// JORV_STANDIN_DISPLAYS or the fixture say otherwise.
inline constexpr std::string_view kConsoleUserEnv = "JORV_STANDIN_CONSOLE_USER";

// fixture.cpp. A file of `key=value` lines with the privacy grants and capture answers
// (fixture.h), read on first use and kept; a test sets or resets the fixture in-process there.
inline constexpr std::string_view kFixtureEnv = "JORV_STANDIN_FIXTURE";

// screen_capture.cpp. The displays, "WxH[,WxH...]": ids 1, 2, ... side by side from (0, 0), the
// main display 1. Unset: as many 1920x1080 displays as the fixture's `displays=N`, else one when a
// console user is set, none otherwise. The capability probe counts these same displays.
inline constexpr std::string_view kDisplaysEnv = "JORV_STANDIN_DISPLAYS";

// screen_capture.cpp, at the start of a stream. "1": every picture is black. Otherwise each
// display streams a moving picture at 30 frames per second whose top-left strip carries the frame
// number (frame_strip.h).
inline constexpr std::string_view kBlackEnv = "JORV_STANDIN_BLACK";

// screen_capture.cpp, at the start of a stream. "1": the stream delivers its first picture only,
// as a screen where nothing moves.
inline constexpr std::string_view kStillEnv = "JORV_STANDIN_STILL";

// input_events.cpp. A file to which every posted input event is appended as one JSON line,
// positions as integer points; nothing is recorded when unset:
//   {"kind":"move","x":X,"y":Y}
//   {"kind":"button","x":X,"y":Y,"button":"left"|"right"|"other","down":B} (+ "number":3|4)
//   {"kind":"scroll","dx":DX,"dy":DY}
//   {"kind":"key","code":C,"down":B,"shift":B} (+ "text" when a Unicode string was set)
inline constexpr std::string_view kInputLogEnv = "JORV_STANDIN_INPUT_LOG";

// system_facts.cpp. The macOS version the system reports (sysctl and `sw_vers`), for a child
// process; in-process, set_macos_version below comes first. Unset: kDefaultMacosVersion.
inline constexpr std::string_view kMacosVersionEnv = "JORV_STANDIN_MACOS_VERSION";

// job_limits.cpp. A whole number of seconds, at least 1, that replaces the patch job's limit, so a
// demo or a test can watch a time-out without waiting half an hour; anything else is ignored.
inline constexpr std::string_view kPatchLimitEnv = "JORV_STANDIN_PATCH_LIMIT_SECS";

// webrtc_network.cpp. "1": WebRTC's ICE keeps to host candidates on 127.0.0.1 over UDP, with no
// STUN, TURN or UPnP, because the stack never offers loopback by itself and the test machines
// (and `unshare --net` tests) allow only loopback traffic.
inline constexpr std::string_view kIceLoopbackEnv = "JORV_STANDIN_ICE_LOOPBACK";

// keychain.cpp. The directory of the keychain's items (one file of mode 0600 each, in a directory
// of mode 0700 owned by the effective user), how tests reach a child process; in-process,
// set_keychain_store_dir below comes first. Unset: kDefaultKeychainStoreDir.
inline constexpr std::string_view kKeychainDirEnv = "JORV_KEYCHAIN_DIR";

inline constexpr std::string_view kDefaultKeychainStoreDir = "/var/lib/jorv/keychain";
// The keychain's directory: the in-process setting, else the variable, else the default. Setting
// std::nullopt goes back to the variable (or the default).
std::string keychain_store_dir();
void set_keychain_store_dir(std::optional<std::string> dir);

inline constexpr std::string_view kDefaultMacosVersion = "14.5";
// The version the system reports in this process; std::nullopt goes back to the variable (or the
// default).
void set_macos_version(std::optional<std::string> version);

}  // namespace jorv::platform::standin
