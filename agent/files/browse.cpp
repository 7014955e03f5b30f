// Listing folders, making them, and the roots the operator starts from.

#include "agent/files/browse.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/files/paths.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/child.h"
#include "platform/unicode_text.h"
#include "shared/wire/utf8.h"

namespace jorv::files {

namespace asio = boost::asio;

// Lists and creates folders for a remote file browser and offers its starting points. Each
// operation has three layers: a blocking function that validates the path and touches the disk, a
// coroutine that runs it on the blocking executor, and a task that sends the outcome as a message,
// whether it succeeded or failed. Listings go through sort_entries before they are returned. Names
// are converted to valid UTF-8 on the way, so a listed name can differ from the bytes on disk. The
// one piece of state kept between calls is the flag that limits the lower-casing warning.
std::vector<std::string> remote_fs_roots() {
  std::vector<std::string> roots{"/"};
  std::string home;
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings in `pw` point into this buffer, so the folder is copied into `home` before the
    // buffer goes. If the lookup fails or finds no user, `home` stays empty and "/" is the only
    // root.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
      home = found->pw_dir;
  }
  if (!home.empty() && home != "/") roots.push_back(wire::utf8_lossy(home));
  return roots;
}

std::string lowered_or_ascii(std::string_view utf8, Result<std::string> lowered) {
  if (lowered) return std::move(*lowered);
  static std::once_flag warned;
  // Listings may run on several threads at once; call_once lets one of them log, with the error it
  // met.
  std::call_once(warned, [&] {
    log::warn(kFilesTarget, "full Unicode lower-casing is unavailable; listings order names by ASCII lower case",
              {log::kv("error", lowered.error().full())});
  });
  std::string out(utf8);
  for (char& c : out) {
    // Bytes outside A to Z pass unchanged, so multi-byte letters stay whole: "ÉTÉ.TXT" becomes
    // "ÉtÉ.txt".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view utf8) { return lowered_or_ascii(utf8, platform::unicode_lower(utf8)); }

void sort_entries(std::vector<RemoteFsEntry>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  // Keys are made once for each entry, not in the comparison, which would lower-case the same
  // names again and again.
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode_lower(entries[i].name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Positions are sorted, not entries, so that keys and entries keep matching indexes. Files
  // "b.txt" and "A.txt" and folder "Zed" at 0, 1, 2 give the order 2, 1, 0. Names with equal keys,
  // such as "A" and "a", keep the order they came in.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a].first < keys[b].first;  // std::string compares as unsigned bytes
  });
  std::vector<RemoteFsEntry> sorted;
  sorted.reserve(entries.size());
  // Moving out is fine here because each index occurs once in `order`.
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

namespace {

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir with every missing parent; an existing folder (links followed) is success. 0 or an errno:
// a file in the way is the EEXIST of its mkdir.
int make_dir_with_parents(const std::filesystem::path& path) {
  // Also ends the recursion for a relative path: the parent of "a" is empty.
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  // Saved at once, because the stat in is_folder can overwrite errno.
  int err = errno;
  if (err == EEXIST && is_folder(path)) return 0;
  // Only a missing parent can be cured by going up; any other error is final.
  if (err != ENOENT) return err;
  std::filesystem::path parent = path.parent_path();
  // The root is its own parent, so without this test the recursion might not end.
  if (parent == path) return err;
  // With only "/a" present, "/a/b/c" fails first, "/a/b" is made by this call, and the mkdir below
  // then makes "c".
  if (int parent_err = make_dir_with_parents(parent); parent_err != 0) return parent_err;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  err = errno;
  // The folder may exist by now: another process made it, or the path ends in a slash and the
  // parent call made the same folder.
  return err == EEXIST && is_folder(path) ? 0 : err;
}

}  // namespace

Result<std::vector<RemoteFsEntry>> list_remote_dir_blocking(const std::string& path) {
  auto checked = validate_remote_path(path);
  if (!checked) return fail(std::move(checked.error()));
  // The stream is closed on every return path, including the error return inside the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return fail(Error(os_error_text(errno)).context(fmt::format("listing {}", path)));
  std::vector<RemoteFsEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A failure part-way discards the entries read so far instead of returning a listing that
      // looks complete.
      if (errno != 0) return fail(Error(os_error_text(errno)).context("reading directory entry"));
      break;
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    RemoteFsEntry out;
    out.name = wire::utf8_lossy(raw);
    struct stat st {};
    // An entry whose metadata cannot be read is still listed, as a plain entry of size 0.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Links are not followed, so a link to a folder is listed as a non-folder with the link's
      // own size.
      out.is_dir = S_ISDIR(st.st_mode);
      out.size_bytes = out.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
      // A time before 1970 is negative and would wrap to a huge unsigned value, so the field is
      // left unset.
      if (st.st_mtim.tv_sec >= 0) out.modified_unix_secs = static_cast<uint64_t>(st.st_mtim.tv_sec);
    }
    entries.push_back(std::move(out));
  }
  sort_entries(entries);
  return entries;
}

Result<> make_remote_dir_blocking(const std::string& path) {
  auto checked = validate_remote_path(path);
  if (!checked) return fail(std::move(checked.error()));
  if (int err = make_dir_with_parents(path); err != 0)
    return fail(Error(os_error_text(err)).context(fmt::format("creating directory {}", path)));
  return Unit{};
}

asio::awaitable<Result<std::vector<RemoteFsEntry>>> list_remote_dir(async::BlockingPool::executor_type blocking,
                                                                    std::string path) {
  // `path` lives in this coroutine's frame, which outlasts the awaited work, so the reference
  // stays valid.
  co_return co_await async::run_blocking(blocking, [&] { return list_remote_dir_blocking(path); });
}

asio::awaitable<Result<>> make_remote_dir(async::BlockingPool::executor_type blocking, std::string path) {
  co_return co_await async::run_blocking(blocking, [&] { return make_remote_dir_blocking(path); });
}

asio::awaitable<void> list_dir_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                    std::string session_id, std::string path, OutboundSender outbound) {
  auto listed = co_await list_remote_dir(blocking, path);
  // `path` was copied into the listing call above because it is moved into the result here. The
  // result starts as a success with no entries, and the branches below fill in what differs.
  agent_msg::RemoteFsListResult result{std::move(device_id), std::move(session_id), std::move(path), {}, true, "",
                                       Envelope::now()};
  if (listed) {
    result.entries = std::move(*listed);
  } else {
    result.success = false;
    result.message = listed.error().full();
  }
  AgentMessage message = std::move(result);
  (void)co_await outbound.send(std::move(message));
}

asio::awaitable<void> mkdir_task(async::BlockingPool::executor_type blocking, std::string device_id,
                                 std::string session_id, std::string path, OutboundSender outbound) {
  auto made = co_await make_remote_dir(blocking, path);
  const bool success = made.has_value();
  // Built while `path` is still intact; it is moved into the result further down.
  std::string text = success ? fmt::format("Created {}", path) : made.error().full();
  log::info(kFilesTarget, "remote fs mkdir result",
            {log::kv("session_id", session_id), log::kv("path", path), log::kv("success", success),
             log::kv("message", text)});
  AgentMessage result = agent_msg::RemoteFsMkdirResult{std::move(device_id), std::move(session_id), std::move(path),
                                                       success, std::move(text), Envelope::now()};
  (void)co_await outbound.send(std::move(result));
}

}  // namespace jorv::files
