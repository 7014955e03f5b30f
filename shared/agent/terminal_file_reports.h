/*
 * Declares the reports of terminal, script and file work as plain values, each with a static table
 * that pairs a wire key with a member pointer. The shared codec works from these tables, so a
 * member left out of its table would be neither written nor read back. Each struct is an
 * alternative of the AgentMessage variant, where its wire_tag tells it from the other kinds. A
 * download has two forms: a single FileDownloadResult with the data inside, or a start, chunks and
 * an end that carry a transfer id. Nothing here checks order, sizes or base64 text.
 */
#pragma once

// The work of the remote shell, of scripts, and of file transfer and browsing. The two script
// reports carry neither a device id nor an envelope.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/agent/envelope.h"
#include "shared/records/file_entries.h"

namespace jorv::agent_msg {

using wire::field;

// Shell output can hold bytes that are not valid UTF-8, which a JSON string cannot carry directly,
// so it travels as base64; every 3 bytes become 4 characters. There is no sequence number, so the
// order of the output rests on the order of the messages.
struct TerminalOutput {
  std::string device_id;
  std::string session_id;
  std::string data_base64;
  Envelope envelope;

  static constexpr std::string_view wire_name = "TerminalOutput";
  static constexpr std::string_view wire_tag = "terminal_output";
  static constexpr auto wire_fields() {
    using K = TerminalOutput;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("data_base64", &K::data_base64), envelope_field<K>()};
  }
  // Compares every member, the envelope included, so two reports with the same output but
  // different envelopes are not equal.
  bool operator==(const TerminalOutput&) const = default;
};

// Unlike RemoteDesktopClosed, which takes its reason from a fixed enumeration, this one holds a
// string, so a new wording needs no change to the reader.
struct TerminalClosed {
  std::string device_id;
  std::string session_id;
  std::string reason;  // free text, such as "closed by operator"
  Envelope envelope;

  static constexpr std::string_view wire_name = "TerminalClosed";
  static constexpr std::string_view wire_tag = "terminal_closed";
  static constexpr auto wire_fields() {
    using K = TerminalClosed;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("reason", &K::reason), envelope_field<K>()};
  }
  bool operator==(const TerminalClosed&) const = default;
};

// With no device or session id, step_id is the only link between a piece of output and its script
// run; ScriptResult carries the same key.
struct ScriptOutput {
  std::string step_id;
  std::string stream;  // "stdout" or "stderr" as written; readers accept any text
  // Plain text, not base64 as in TerminalOutput, so whoever fills it must supply text that a JSON
  // string can hold.
  std::string chunk;
  uint32_t seq = 0;

  static constexpr std::string_view wire_name = "ScriptOutput";
  static constexpr std::string_view wire_tag = "script_output";
  static constexpr auto wire_fields() {
    using K = ScriptOutput;
    return std::tuple{field("step_id", &K::step_id), field("stream", &K::stream), field("chunk", &K::chunk),
                      field("seq", &K::seq)};
  }
  bool operator==(const ScriptOutput&) const = default;
};

// The exit code, the timeout flag and the error are separate members, and nothing here ties them
// together, so a reader should look at all three.
struct ScriptResult {
  std::string step_id;
  // Test the held value, not just the optional: an optional that holds 0 is still true as a
  // condition, and exit code 0 is not the same as no exit code.
  std::optional<int32_t> exit_code;  // null on the wire when the run has no exit status
  bool timed_out = false;
  std::optional<std::string> error;  // null on the wire when the run did not fail
  uint64_t duration_ms = 0;

  static constexpr std::string_view wire_name = "ScriptResult";
  static constexpr std::string_view wire_tag = "script_result";
  static constexpr auto wire_fields() {
    using K = ScriptResult;
    // Neither optional is marked omit_when_absent(), so their keys stay in the message even when
    // there is nothing to report.
    return std::tuple{field("step_id", &K::step_id), field("exit_code", &K::exit_code),
                      field("timed_out", &K::timed_out), field("error", &K::error),
                      field("duration_ms", &K::duration_ms)};
  }
  bool operator==(const ScriptResult&) const = default;
};

struct FileTransferResult {
  std::string device_id;
  std::string session_id;
  std::optional<std::string> transfer_id;  // present for a chunked upload
  std::string name;
  // Starts as false, so a report whose outcome was never filled in reads as a failure.
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "FileTransferResult";
  static constexpr std::string_view wire_tag = "file_transfer_result";
  static constexpr auto wire_fields() {
    using K = FileTransferResult;
    // The two marks on transfer_id belong together: omit_when_absent() leaves the key out when
    // there is no id, and defaulted() lets a message without the key be read. Dropping only the
    // second would endanger reading back what the first one writes.
    return std::tuple{field("device_id", &K::device_id),
                      field("session_id", &K::session_id),
                      field("transfer_id", &K::transfer_id).defaulted().omit_when_absent(),
                      field("name", &K::name),
                      field("success", &K::success),
                      field("message", &K::message),
                      envelope_field<K>()};
  }
  bool operator==(const FileTransferResult&) const = default;
};

// Opens a download sent in pieces. The path, the name and the size appear only here, not in the
// chunks or the end, so a receiver has to keep them under the transfer id until the transfer is
// over.
struct FileDownloadStart {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
  std::string remote_path;
  std::string name;
  // JSON readers that hold numbers as doubles are exact only up to 2^53 (9007199254740992), which
  // is below the top of this type.
  uint64_t total_bytes = 0;
  Envelope envelope;

  static constexpr std::string_view wire_name = "FileDownloadStart";
  static constexpr std::string_view wire_tag = "file_download_start";
  static constexpr auto wire_fields() {
    using K = FileDownloadStart;
    return std::tuple{field("device_id", &K::device_id),     field("session_id", &K::session_id),
                      field("transfer_id", &K::transfer_id), field("remote_path", &K::remote_path),
                      field("name", &K::name),               field("total_bytes", &K::total_bytes),
                      envelope_field<K>()};
  }
  bool operator==(const FileDownloadStart&) const = default;
};

// Holds a sequence number but no byte offset and no mark for the last piece: seq gives its place,
// and FileDownloadEnd tells that no more follow.
struct FileDownloadChunk {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
  uint32_t seq = 0;
  // Base64 text can end in padding: 4 bytes become 8 characters, the last two of them "=". Joined
  // chunk texts are therefore not valid base64 in general; join the decoded bytes instead.
  std::string data_base64;
  Envelope envelope;

  static constexpr std::string_view wire_name = "FileDownloadChunk";
  static constexpr std::string_view wire_tag = "file_download_chunk";
  static constexpr auto wire_fields() {
    using K = FileDownloadChunk;
    return std::tuple{field("device_id", &K::device_id),     field("session_id", &K::session_id),
                      field("transfer_id", &K::transfer_id), field("seq", &K::seq),
                      field("data_base64", &K::data_base64), envelope_field<K>()};
  }
  bool operator==(const FileDownloadChunk&) const = default;
};

// Closes a chunked download on success and on failure alike. It has no byte count, so a check for
// completeness needs total_bytes from FileDownloadStart.
struct FileDownloadEnd {
  std::string device_id;
  std::string session_id;
  std::string transfer_id;
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "FileDownloadEnd";
  static constexpr std::string_view wire_tag = "file_download_end";
  static constexpr auto wire_fields() {
    using K = FileDownloadEnd;
    return std::tuple{field("device_id", &K::device_id),     field("session_id", &K::session_id),
                      field("transfer_id", &K::transfer_id), field("success", &K::success),
                      field("message", &K::message),         envelope_field<K>()};
  }
  bool operator==(const FileDownloadEnd&) const = default;
};

// Carries a whole download in one message, so path, name, data and outcome arrive together and the
// transfer id is optional.
struct FileDownloadResult {
  std::string device_id;
  std::string session_id;
  std::optional<std::string> transfer_id;
  std::string remote_path;
  std::string name;
  std::string data_base64;  // the whole data, or empty when it was not sent
  // An empty file also encodes to empty base64 text, so this flag, not the length of data_base64,
  // tells whether the download worked.
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "FileDownloadResult";
  static constexpr std::string_view wire_tag = "file_download_result";
  static constexpr auto wire_fields() {
    using K = FileDownloadResult;
    // data_base64 is defaulted() but not omitted: a message without the key still decodes, with
    // empty data.
    return std::tuple{field("device_id", &K::device_id),
                      field("session_id", &K::session_id),
                      field("transfer_id", &K::transfer_id).defaulted().omit_when_absent(),
                      field("remote_path", &K::remote_path),
                      field("name", &K::name),
                      field("data_base64", &K::data_base64).defaulted(),
                      field("success", &K::success),
                      field("message", &K::message),
                      envelope_field<K>()};
  }
  bool operator==(const FileDownloadResult&) const = default;
};

// Has no success flag or message, so a failure to find any roots can show only as an empty list.
struct RemoteFsRootsResult {
  std::string device_id;
  std::string session_id;
  std::vector<std::string> roots;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteFsRootsResult";
  static constexpr std::string_view wire_tag = "remote_fs_roots_result";
  static constexpr auto wire_fields() {
    using K = RemoteFsRootsResult;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("roots", &K::roots), envelope_field<K>()};
  }
  bool operator==(const RemoteFsRootsResult&) const = default;
};

// There is no request id; the session id and the path are what match a listing to its request. An
// empty list with success set means an empty directory, while a failure is told by success and
// message.
struct RemoteFsListResult {
  std::string device_id;
  std::string session_id;
  std::string path;
  std::vector<RemoteFsEntry> entries;
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteFsListResult";
  static constexpr std::string_view wire_tag = "remote_fs_list_result";
  static constexpr auto wire_fields() {
    using K = RemoteFsListResult;
    // A missing entries key reads as an empty list, while path, success and message have no such
    // mark.
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("path", &K::path),           field("entries", &K::entries).defaulted(),
                      field("success", &K::success),     field("message", &K::message),
                      envelope_field<K>()};
  }
  bool operator==(const RemoteFsListResult&) const = default;
};

// Answers for one directory, named by path; as with listings, no request id comes with it.
struct RemoteFsMkdirResult {
  std::string device_id;
  std::string session_id;
  std::string path;
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteFsMkdirResult";
  static constexpr std::string_view wire_tag = "remote_fs_mkdir_result";
  static constexpr auto wire_fields() {
    using K = RemoteFsMkdirResult;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("path", &K::path),           field("success", &K::success),
                      field("message", &K::message),     envelope_field<K>()};
  }
  bool operator==(const RemoteFsMkdirResult&) const = default;
};

}  // namespace jorv::agent_msg
