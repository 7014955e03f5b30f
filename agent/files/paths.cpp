// Checking the paths and names the server sends, and the default upload folder.

#include "agent/files/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "agent/base/temp_directory.h"
#include "shared/wire/utf8.h"

namespace jorv::files {

namespace {

// The "/"-separated segments that name something: empty and "." segments dropped.
std::vector<std::string_view> meaningful_segments(std::string_view text) {
  // The views point into `text`, so the caller's string must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With `<=`, text ending in "/" yields one last empty segment, which is dropped; `end + 1` then
  // passes the size and ends the loop. "/a//./b" gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view segment = text.substr(start, end - start);
    if (!segment.empty() && segment != ".") out.push_back(segment);
    start = end + 1;
  }
  return out;
}

// Bytes in the first UTF-8 sequence of `s` (1 for a stray byte).
std::size_t first_char_length(std::string_view s) {
  // Needs a non-empty `s`, which holds for segments because empty ones are dropped.
  const auto lead = static_cast<unsigned char>(s[0]);
  // Only the lead byte is examined: 0xC3 shifted right by 5 is 0x6, so the length is 2.
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the segment is clamped to what is there.
  return n <= s.size() ? n : s.size();
}

}  // namespace

// The path comes back unchanged, with repeated slashes and "." kept. Only a whole ".." segment is
// refused, so "/a/..b" passes.
Result<std::string> validate_remote_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("path must be absolute: {}", path);
  for (std::string_view segment : meaningful_segments(path))
    if (segment == "..") return fail("path must not contain '..': {}", path);
  if (path.find('\0') != std::string_view::npos) return fail("path must not contain a NUL byte");
  return std::string(path);
}

// Never fails: a name with no usable last segment yields `fallback`. "a/b/." gives "b", while
// "a/.." gives the fallback.
std::string last_ordinary_component(std::string_view name, std::string_view fallback) {
  auto segments = meaningful_segments(name);
  if (segments.empty()) return std::string(fallback);
  std::string_view last = segments.back();
  if (last == ".." || last.find('\0') != std::string_view::npos || !wire::is_valid_utf8(last))
    return std::string(fallback);
  return std::string(last);
}

// Returns a normalized relative path that may keep subfolders: "docs\.\a.txt" becomes
// "docs/a.txt", and a leading slash drops out.
Result<std::string> validate_upload_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail("upload name must not contain a NUL byte");
  std::string slashed(name);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  std::string joined;
  for (std::string_view segment : meaningful_segments(slashed)) {
    if (segment == "..") return fail("upload name must not contain '..': {}", name);
    std::size_t first = first_char_length(segment);
    // Refuses a colon straight after the first character, as in "C:", in whichever segment it
    // stands. Counting a whole UTF-8 character treats "é:" alike; "ab:c" passes.
    if (segment.size() > first && segment[first] == ':') return fail("upload name must be relative: {}", name);
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  // Reached by "", "." or "//", which leave no segment to name a file.
  if (joined.empty()) return fail("upload name resolves to nothing: {}", name);
  return joined;
}

// Falls back to the temporary directory when HOME is unset, empty or not UTF-8, or when its
// Desktop cannot be found.
std::filesystem::path default_upload_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && wire::is_valid_utf8(home)) {
    std::filesystem::path desktop = std::filesystem::path(home) / "Desktop";
    struct stat st {};
    if (::stat(desktop.c_str(), &st) == 0) return desktop;
  }
  return temporary_directory();
}

// Both wrapped forms leave 36 characters (45 - 9 and 38 - 2), so they need the dashes; only bare
// text may be 32 hex digits. Version and variant digits are not checked.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

// Rounded to one decimal: 1,572,864 bytes give "1.5", and one byte over 50 MiB still reads "50.0".
std::string mib_text(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

}  // namespace jorv::files
