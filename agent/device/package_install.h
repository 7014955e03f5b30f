#pragma once

// Package deployment: the package is downloaded, verified against the server's digest and stored
// in the temporary directory; installing packages is not available on macOS, so every deployment
// ends with that error once the download is known good. Logging goes to
// "jorv_agent::package_install".
//
// `deploy_package` is awaited on the I/O thread (the download streams there); the download's hashing
// and writing run on the blocking executor it is given.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/device/download.h"
#include "shared/error.h"

namespace jorv::device {

inline constexpr std::string_view kPackageNotAvailable =
    "package deployment is only implemented for the Windows agent today";

// ASCII letters, digits, '.', '_' and '-' kept; every other character (a multi-byte one counting
// once) becomes '_'.
std::string sanitize_package_name(std::string_view name);

// The stored file's name from the URL's last path segment, still percent-encoded
// ("/dl/My%20Tool%201.2.pkg" gives "My_20Tool_201.2.pkg"); "package.bin" when there is none.
std::string package_name(std::string_view url);

// "<temporary directory>/jorv-package-<uuid>-<name>".
std::filesystem::path package_temp_path(std::string_view url);

// Whether `file_name` is one `package_temp_path` gives: "jorv-package-", a hyphenated UUID, "-" and
// a name.
bool is_package_file_name(std::string_view file_name);

// Downloads and verifies; the stored file is removed once the outcome is known.
boost::asio::awaitable<Result<Unit>> deploy_package(std::string url, std::string sha256,
                                                    std::vector<std::string> args, DownloadSettings settings,
                                                    boost::asio::any_io_executor blocking);

}  // namespace jorv::device
