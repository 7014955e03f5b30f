#pragma once

// Everything the server sends the agent: a tagged enumeration of 37 kinds, tag key "type". The
// command handler and the remote helper read it; the daemon writes it again for the remote
// helper that runs a session, so every kind reads back as itself.
//
// The whole-variant reading, writing and diagnostic form are instantiated in server_message.cpp
// only; other code calls the plain functions below. All are pure and may run on any thread.

#include <string>
#include <string_view>
#include <variant>

#include "shared/expected.h"
#include "shared/server/connection_commands.h"
#include "shared/server/device_commands.h"
#include "shared/server/file_commands.h"
#include "shared/server/remote_desktop_commands.h"
#include "shared/server/terminal_commands.h"
#include "shared/wire/decode_error.h"

namespace jorv {

// Index order: the unknown-kind error lists the tags in this order.
using ServerMessage = std::variant<server_msg::Welcome,                        // 0
                                   server_msg::Rejected,                       // 1
                                   server_msg::RemoteDesktopRequest,           // 2
                                   server_msg::RemoteDesktopRelayRequest,      // 3
                                   server_msg::RemoteDesktopWebCodecsRequest,  // 4
                                   server_msg::RemoteDesktopIce,               // 5
                                   server_msg::RemoteDesktopClose,             // 6
                                   server_msg::Input,                          // 7
                                   server_msg::RemoteDesktopControl,           // 8
                                   server_msg::RemoteDesktopSelectDisplay,     // 9
                                   server_msg::RemoteDesktopInput,             // 10
                                   server_msg::InstallPackage,                 // 11
                                   server_msg::RunScript,                      // 12
                                   server_msg::Command,                        // 13
                                   server_msg::Config,                         // 14
                                   server_msg::Update,                         // 15
                                   server_msg::Uninstall,                      // 16
                                   server_msg::SetInputBlocked,                // 17
                                   server_msg::GetRemoteClipboard,             // 18
                                   server_msg::FileTransferStart,              // 19
                                   server_msg::FileTransferChunk,              // 20
                                   server_msg::FileTransferEnd,                // 21
                                   server_msg::FileTransferRequest,            // 22
                                   server_msg::FileDownloadRequest,            // 23
                                   server_msg::RemoteFilesRequest,             // 24
                                   server_msg::RemoteFsList,                   // 25
                                   server_msg::RemoteFsMkdir,                  // 26
                                   server_msg::RemoteFilesClose,               // 27
                                   server_msg::PowerAction,                    // 28
                                   server_msg::WakeOnLan,                      // 29
                                   server_msg::RemoteDesktopLogsRequest,       // 30
                                   server_msg::TerminalRequest,                // 31
                                   server_msg::TerminalInput,                  // 32
                                   server_msg::TerminalClose,                  // 33
                                   server_msg::TerminalResize,                 // 34
                                   server_msg::TerminalChangeUser,             // 35
                                   server_msg::UpgradeToPersistent>;           // 36

// One complete JSON text (a text frame, or a helper line without its line feed) to a command,
// or the first fault. No side effect.
Expected<ServerMessage, wire::DecodeError> decode_server_message(std::string_view text);

// Appends the compact JSON text of `msg` to `out` (no line feed). Cannot fail.
void serialize_server_message(std::string& out, const ServerMessage& msg);
// The same into a fresh buffer that starts at 128 bytes.
std::string server_message_to_json_bytes(const ServerMessage& msg);

// The diagnostic text form for logs: ICE server user names and credentials, typed and copied
// text and terminal input show as <redacted>.
void debug_server_message(std::string& out, const ServerMessage& msg);
std::string server_message_debug_string(const ServerMessage& msg);

// The wire tag ("welcome") and the CamelCase name ("Welcome") of the kind held.
std::string_view server_message_tag(const ServerMessage& msg);
std::string_view server_message_name(const ServerMessage& msg);

}  // namespace jorv

namespace jorv::wire {

template <>
struct TaggedInfo<ServerMessage> {
  static constexpr std::string_view name = "ServerMessage";
  static constexpr std::string_view tag_key = "type";
};

}  // namespace jorv::wire
