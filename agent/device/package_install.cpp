// Package deployment: download, verify, store, and the answer that macOS installs are not built.

#include "agent/device/package_install.h"

#include <unistd.h>

#include <cctype>
#include <optional>

#include "agent/base/random.h"
#include "agent/base/temp_directory.h"
#include "agent/base/text.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"

namespace jorv::device {
namespace {

constexpr std::string_view kFallbackName = "package.bin";
// Shared by package_temp_path and is_package_file_name; after a change, files stored under the old
// prefix are no longer recognised.
constexpr std::string_view kFilePrefix = "jorv-package-";
// 32 hexadecimal digits and 4 hyphens.
constexpr std::size_t kUuidLength = 36;

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The path of an absolute URL ("scheme://authority/path?query#fragment"); none when the text is
// not one.
std::optional<std::string_view> url_path(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (char c : url.substr(0, scheme_end))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  if (rest.substr(0, path_start).empty()) return std::nullopt;
  if (path_start == std::string_view::npos || rest[path_start] != '/') return std::string_view();
  rest.remove_prefix(path_start);
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

std::string sanitize_package_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (is_name_char(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One replacement per character: skip a UTF-8 sequence's continuation bytes.
    ++i;
    // Only a lead byte swallows the continuation bytes after it: C3 A9 becomes one '_', while a
    // stray continuation byte gets a '_' of its own.
    if (c >= 0xC0)
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string package_name(std::string_view url) {
  const auto path = url_path(url);
  if (!path) return std::string(kFallbackName);
  // A path ending in '/' leaves an empty segment, which takes the fallback name below.
  const auto slash = path->rfind('/');
  std::string_view segment = slash == std::string_view::npos ? *path : path->substr(slash + 1);
  segment = text::trim_white_space(segment);
  if (segment.empty() || segment == "." || segment == "..") return std::string(kFallbackName);
  // No '/' survives this, so the name cannot add a directory level to the temporary path; "a%2Fb"
  // becomes "a_2Fb".
  std::string name = sanitize_package_name(segment);
  return name.empty() ? std::string(kFallbackName) : name;
}

std::filesystem::path package_temp_path(std::string_view url) {
  // The fresh UUID gives each call its own file, even for the same URL.
  return temporary_directory() / fmt::format("{}{}-{}", kFilePrefix, Uuid::v4().hyphenated(), package_name(url));
}

bool is_package_file_name(std::string_view file_name) {
  if (!file_name.starts_with(kFilePrefix)) return false;
  const std::string_view rest = file_name.substr(kFilePrefix.size());
  // At least 38 characters: the UUID, a hyphen and one character of name. The size test must come
  // first, as it keeps the index in range.
  if (rest.size() < kUuidLength + 2 || rest[kUuidLength] != '-') return false;
  for (std::size_t i = 0; i < kUuidLength; ++i) {
    const char c = rest[i];
    // The hyphens of the 8-4-4-4-12 grouping.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  // Hexadecimal digits of either case pass, and the name after the UUID is required but not
  // examined.
  return true;
}

boost::asio::awaitable<Result<Unit>> deploy_package(std::string url, std::string sha256, std::vector<std::string>,
                                                    DownloadSettings settings, boost::asio::any_io_executor blocking) {
  // Computed once and reused, because a second call would give another UUID; the download, the log
  // line and the unlink must all mean the same file.
  const std::string path = package_temp_path(url).string();
  // Mode 0600 lets only the owner read and write the stored file.
  DownloadRequest download{url, sha256, path, 0600, "package", fmt::format("writing package to {}", path)};
  auto got = co_await download_verified(std::move(download), std::move(settings), std::move(blocking));
  if (!got) co_return got;
  log::info(kPackageTarget, "downloaded and verified package", {log::kv("url", url), log::kv("path", path)});
  // Nothing installs it here, and repeated deployments would fill the disk.
  ::unlink(path.c_str());
  // Even a verified download ends in an error, so the caller never sees success from this
  // function.
  co_return fail(Error(std::string(kPackageNotAvailable)));
}

}  // namespace jorv::device
