#pragma once

// The names the file feature accepts from the server and the places it writes to: the remote path
// check shared by downloads, uploads and browsing, the upload names (offered and relative), the
// name a download is offered under and the default upload folder.
//
// Pure functions but `default_upload_dir`, which reads HOME and the file system; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::files {

inline constexpr uint64_t kMaxDownloadBytes = 52'428'800;          // 50 MiB, inclusive
inline constexpr uint64_t kMaxChunkedUploadBytes = 134'217'728;    // 128 MiB, inclusive
inline constexpr std::size_t kMaxUploadChunkBytes = 49'152;        // decoded, inclusive
inline constexpr std::size_t kMaxUploadChunkBase64 = 65'536;       // the base64 of a full chunk
inline constexpr std::size_t kDownloadChunkBytes = 49'152;
inline constexpr uint64_t kLegacyDownloadResultBytes = 4'194'304;  // 4 MiB, inclusive

// An absolute path without a ".." component (and without a NUL byte, which the system calls would
// cut the path at); returned unchanged. Links are not resolved.
Result<std::string> validate_remote_path(std::string_view path);

// The last "/"-separated component of `name` when it is an ordinary name in valid UTF-8, else
// `fallback` ("upload.bin" for uploads, "download" for downloads).
std::string last_ordinary_component(std::string_view name, std::string_view fallback);
inline std::string upload_file_name(std::string_view name) { return last_ordinary_component(name, "upload.bin"); }
inline std::string download_name(std::string_view path) { return last_ordinary_component(path, "download"); }

// A name below a destination folder: "\" read as "/", empty and "." segments dropped, no "..",
// no drive form ("C:"), no NUL byte, not empty. Returns the segments joined by "/".
Result<std::string> validate_upload_name(std::string_view name);

// "Desktop" in HOME when HOME is set, valid UTF-8 and that path exists; else the temporary
// directory.
std::filesystem::path default_upload_dir();

// A UUID in text form: 32 hex digits in either case, plain or hyphenated 8-4-4-4-12, the latter
// also inside braces or after "urn:uuid:".
bool is_uuid_text(std::string_view text);

// "60.0": a byte count in MiB with one decimal, as the size-limit messages show it.
std::string mib_text(uint64_t bytes);

}  // namespace jorv::files
