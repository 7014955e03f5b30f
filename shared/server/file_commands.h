/*
 * Carries file commands as plain values, each tied to a session by session_id. A chunked upload is
 * spread over a start, its chunks and an end, which share a transfer_id; a small upload can
 * instead travel complete in one request. The browsing commands share nothing but the session id,
 * so the receiver has to keep whatever state links them. As with the other commands, wire_fields()
 * gives the codec its keys and wire_tag selects the type.
 */
#pragma once

// The server's file commands: uploads (whole, or chunked by a transfer id), downloads, and a
// file-browsing session's listing, new folder and close. `data_base64` travels as the server
// sent it; the handler decodes it when it writes the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "shared/wire/codec.h"

namespace jorv::server_msg {

using wire::field;

// Of the chunked upload's messages only this one has the file name and the destination; chunks and
// end repeat just the two ids. The receiver therefore has to handle it first and find it again by
// transfer_id.
struct FileTransferStart {
  std::string session_id;
  std::string transfer_id;
  std::string name;
  // 64 bits wide, since a 32-bit count would stop just below 4 GiB.
  uint64_t total_bytes = 0;
  std::optional<std::string> remote_dest_dir;  // absent: the default upload folder
  static constexpr std::string_view wire_name = "FileTransferStart";
  static constexpr std::string_view wire_tag = "file_transfer_start";
  static constexpr auto wire_fields() {
    // remote_dest_dir is dropped from the text when it is nullopt and may be missing on reading,
    // which keeps "no folder given" distinct from an empty path.
    return std::tuple{field("session_id", &FileTransferStart::session_id),
                      field("transfer_id", &FileTransferStart::transfer_id),
                      field("name", &FileTransferStart::name), field("total_bytes", &FileTransferStart::total_bytes),
                      field("remote_dest_dir", &FileTransferStart::remote_dest_dir).defaulted().omit_when_absent()};
  }
  bool operator==(const FileTransferStart&) const = default;
};

struct FileTransferChunk {
  std::string session_id;
  std::string transfer_id;
  uint32_t seq = 0;
  // Four characters stand for three bytes, so 3000 bytes of file take 4000 characters here.
  std::string data_base64;
  static constexpr std::string_view wire_name = "FileTransferChunk";
  static constexpr std::string_view wire_tag = "file_transfer_chunk";
  static constexpr auto wire_fields() {
    // redacted() concerns the diagnostic text only, where file contents do not belong; the JSON
    // form must keep the data whole, or the message would not read back as itself.
    return std::tuple{field("session_id", &FileTransferChunk::session_id),
                      field("transfer_id", &FileTransferChunk::transfer_id), field("seq", &FileTransferChunk::seq),
                      field("data_base64", &FileTransferChunk::data_base64).redacted()};
  }
  bool operator==(const FileTransferChunk&) const = default;
};

struct FileTransferEnd {
  std::string session_id;
  std::string transfer_id;
  // Starts as false, so a value built in code reports success only when that is set explicitly.
  bool success = false;
  std::string message;
  static constexpr std::string_view wire_name = "FileTransferEnd";
  static constexpr std::string_view wire_tag = "file_transfer_end";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &FileTransferEnd::session_id),
                      field("transfer_id", &FileTransferEnd::transfer_id), field("success", &FileTransferEnd::success),
                      field("message", &FileTransferEnd::message)};
  }
  bool operator==(const FileTransferEnd&) const = default;
};

// The upload in a single message: name, content and destination arrive together, so there is no
// transfer_id or seq and nothing to put back in order.
struct FileTransferRequest {
  std::string session_id;
  std::string name;
  std::string data_base64;
  std::optional<std::string> remote_dest_dir;  // absent: the default upload folder
  static constexpr std::string_view wire_name = "FileTransferRequest";
  static constexpr std::string_view wire_tag = "file_transfer_request";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &FileTransferRequest::session_id),
                      field("name", &FileTransferRequest::name),
                      field("data_base64", &FileTransferRequest::data_base64).redacted(),
                      field("remote_dest_dir", &FileTransferRequest::remote_dest_dir).defaulted().omit_when_absent()};
  }
  bool operator==(const FileTransferRequest&) const = default;
};

struct FileDownloadRequest {
  std::string session_id;
  std::string remote_path;
  bool as_archive = false;  // a folder is sent, zipped, only when true
  static constexpr std::string_view wire_name = "FileDownloadRequest";
  static constexpr std::string_view wire_tag = "file_download_request";
  static constexpr auto wire_fields() {
    // as_archive may be missing from a message, which then asks for no archive.
    return std::tuple{field("session_id", &FileDownloadRequest::session_id),
                      field("remote_path", &FileDownloadRequest::remote_path),
                      field("as_archive", &FileDownloadRequest::as_archive).defaulted()};
  }
  bool operator==(const FileDownloadRequest&) const = default;
};

struct RemoteFilesRequest {
  std::string session_id;
  std::optional<std::string> operator_name;
  static constexpr std::string_view wire_name = "RemoteFilesRequest";
  static constexpr std::string_view wire_tag = "remote_files_request";
  static constexpr auto wire_fields() {
    // operator_name may be missing on reading, but unlike remote_dest_dir it has no
    // omit_when_absent mark.
    return std::tuple{field("session_id", &RemoteFilesRequest::session_id),
                      field("operator_name", &RemoteFilesRequest::operator_name).defaulted()};
  }
  bool operator==(const RemoteFilesRequest&) const = default;
};

struct RemoteFsList {
  std::string session_id;
  std::string path;
  static constexpr std::string_view wire_name = "RemoteFsList";
  static constexpr std::string_view wire_tag = "remote_fs_list";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &RemoteFsList::session_id), field("path", &RemoteFsList::path)};
  }
  bool operator==(const RemoteFsList&) const = default;
};

// Has the same members and keys as RemoteFsList, so the tag alone tells a new folder from a
// listing. With the wrong tag the text would still decode, as the other command.
struct RemoteFsMkdir {
  std::string session_id;
  std::string path;
  static constexpr std::string_view wire_name = "RemoteFsMkdir";
  static constexpr std::string_view wire_tag = "remote_fs_mkdir";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &RemoteFsMkdir::session_id), field("path", &RemoteFsMkdir::path)};
  }
  bool operator==(const RemoteFsMkdir&) const = default;
};

struct RemoteFilesClose {
  std::string session_id;
  static constexpr std::string_view wire_name = "RemoteFilesClose";
  static constexpr std::string_view wire_tag = "remote_files_close";
  static constexpr auto wire_fields() { return std::tuple{field("session_id", &RemoteFilesClose::session_id)}; }
  bool operator==(const RemoteFilesClose&) const = default;
};

}  // namespace jorv::server_msg
