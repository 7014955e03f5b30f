#pragma once

// Every report the agent sends to the server, and a remote helper sends to the daemon: one of 39
// kinds, tagged by "type". The kinds live by area in shared/agent/; this header ties them into
// the one enumeration, whose order is the wire order of the tags.
//
// The codec of the whole enumeration is instantiated once, in agent_message.cpp; callers use the
// plain functions below. All of them are pure and may run on any thread; decoding reads the
// envelope clock (shared/agent/envelope.h) for reports that come without a time.

#include <string>
#include <string_view>
#include <variant>

#include "shared/agent/connection_reports.h"
#include "shared/agent/envelope.h"
#include "shared/agent/job_reports.h"
#include "shared/agent/media_reports.h"
#include "shared/agent/remote_desktop_reports.h"
#include "shared/agent/terminal_file_reports.h"
#include "shared/expected.h"
#include "shared/wire/tagged.h"

namespace jorv {

using AgentMessage = std::variant<agent_msg::Hello,                      // 0
                                  agent_msg::CapabilitiesUpdate,         // 1
                                  agent_msg::Heartbeat,                  // 2
                                  agent_msg::Telemetry,                  // 3
                                  agent_msg::Inventory,                  // 4
                                  agent_msg::OsUsers,                    // 5
                                  agent_msg::RemoteDesktopOffer,         // 6
                                  agent_msg::RemoteDesktopAnswer,        // 7
                                  agent_msg::RemoteDesktopIce,           // 8
                                  agent_msg::RemoteDesktopClosed,        // 9
                                  agent_msg::RemoteDesktopFrame,         // 10
                                  agent_msg::RemoteDesktopVideoChunk,    // 11
                                  agent_msg::RemoteDesktopDisplays,      // 12
                                  agent_msg::RemoteDesktopDiagnostic,    // 13
                                  agent_msg::UpdateProgress,             // 14
                                  agent_msg::UpdateResult,               // 15
                                  agent_msg::InstallPackageResult,       // 16
                                  agent_msg::UninstallAck,               // 17
                                  agent_msg::AdHocSelfUninstall,         // 18
                                  agent_msg::PowerActionResult,          // 19
                                  agent_msg::UserNotificationResult,     // 20
                                  agent_msg::WakeOnLanResult,            // 21
                                  agent_msg::RemoteDesktopLogsResponse,  // 22
                                  agent_msg::TerminalOutput,             // 23
                                  agent_msg::TerminalClosed,             // 24
                                  agent_msg::PatchScan,                  // 25
                                  agent_msg::PatchInstallProgress,       // 26
                                  agent_msg::PatchInstallResult,         // 27
                                  agent_msg::ScriptOutput,               // 28
                                  agent_msg::ScriptResult,               // 29
                                  agent_msg::RemoteClipboard,            // 30
                                  agent_msg::FileTransferResult,         // 31
                                  agent_msg::FileDownloadStart,          // 32
                                  agent_msg::FileDownloadChunk,          // 33
                                  agent_msg::FileDownloadEnd,            // 34
                                  agent_msg::FileDownloadResult,         // 35
                                  agent_msg::RemoteFsRootsResult,        // 36
                                  agent_msg::RemoteFsListResult,         // 37
                                  agent_msg::RemoteFsMkdirResult>;       // 38

// Appends the compact JSON text of `msg` to `out` (no line feed). Cannot fail.
void serialize_agent_message(std::string& out, const AgentMessage& msg);
// The same into a fresh buffer.
std::string encode_agent_message(const AgentMessage& msg);
// One complete JSON text to a report, or the first fault.
Expected<AgentMessage, wire::DecodeError> decode_agent_message(std::string_view text);

// The diagnostic text form for logs: secrets and clipboard text show as <redacted>.
void debug_agent_message(std::string& out, const AgentMessage& msg);
std::string agent_message_debug_string(const AgentMessage& msg);

// The wire tag ("hello") and the CamelCase name ("Hello") of the kind held.
std::string_view agent_message_tag(const AgentMessage& msg);
std::string_view agent_message_name(const AgentMessage& msg);

}  // namespace jorv

namespace jorv::wire {

template <>
struct TaggedInfo<AgentMessage> {
  static constexpr std::string_view name = "AgentMessage";
  static constexpr std::string_view tag_key = "type";
};

// Instantiated in agent_message.cpp only.
extern template Expected<AgentMessage, DecodeError> decode_tagged<AgentMessage>(std::string_view);
extern template void encode_tagged<AgentMessage>(std::string&, const AgentMessage&);

}  // namespace jorv::wire
