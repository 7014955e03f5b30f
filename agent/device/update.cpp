// Self-update: download, verify, stage, preflight, swap, re-sign and the restart watchdog; and the
// start-up removal of a replacement an interrupted update left staged.

#include "agent/device/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/async/blocking.h"
#include "agent/base/temp_directory.h"
#include "agent/base/text.h"
#include "agent/device/bundle.h"
#include "agent/device/install.h"
#include "agent/device/package_install.h"
#include "agent/device/restart_watchdog.h"
#include "agent/device/signing.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/child.h"
#include "agent/process/command_runner.h"
#include "platform/executable_path.h"
#include "platform/system_paths.h"
#include "shared/wire/utf8.h"

namespace jorv {

namespace {
// Replaces the running program with a downloaded build, and clears leftovers at start-up.
// apply_self_update checks the request, downloads to "<executable>.new" and hands that path to
// install_staged on the blocking executor. Up to the swap the installed program stays where it is,
// so an earlier failure costs nothing but the staged file; after the swap, a watchdog failure
// moves the backup back. The steps share their state on disk: the staged file, the executable and
// the backup. The clean-up functions find leftovers by the names these steps give them.
constexpr std::string_view kArtifactLabel = "agent";
using log::kv;

// Reads errno at the moment of the call, so it must come before any other call that could change
// it.
std::string os_error() { return os_error_text(errno); }

std::string trimmed(const std::string& raw) { return std::string(text::trim_white_space(wire::utf8_lossy(raw))); }

bool has_control_character(std::string_view text) {
  // The bytes are read as unsigned: with a signed char, the bytes of a non-ASCII UTF-8 letter
  // would be negative and count as below 0x20.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Everything after the download, in order.
Result<Unit> install_staged(const device::UpdateRequest& r, const std::string& staged) {
  // The download is requested with mode 0600, so the preflight could not start the file without
  // this step.
  if (auto x = device::make_executable(staged); !x) return x;
  log::info(kUpdateTarget, "staged binary is executable", {kv("build_id", r.build_id), kv("path", staged)});
  if (auto pre = device::preflight_staged_binary(staged); !pre) return pre;

  // The backup's folder has to exist before the swap renames the current program into it. A
  // failure here returns while that program is still in place.
  auto backup_dir = bundle::placed(bundle::kBackupDir);
  auto backup = bundle::placed(bundle::kBackup);
  if (!backup_dir || !backup) return fail(std::move(backup_dir ? backup.error() : backup_dir.error()));
  std::error_code ec;
  std::filesystem::create_directories(*backup_dir, ec);
  if (ec) {
    return fail(Error(ec.message()).context(fmt::format("creating macOS update backup directory {}", *backup_dir)));
  }
  if (auto swapped = device::swap_update_artifacts(r.executable, staged, *backup, r.build_id, kArtifactLabel); !swapped)
    return swapped;

  // Gives no result to check: a signing failure is logged there and the update goes on to the
  // watchdog.
  device::resign_app_after_update(r.build_id);

  if (auto watchdog = device::submit_restart_watchdog(r.build_id, r.executable); !watchdog) {
    // Nobody would watch the new program come up or roll it back: put the old one back first.
    if (auto undone = device::undo_swap(r.executable, *backup); !undone) {
      log::warn(kUpdateTarget, "failed to restore the previous agent build", {kv("error", undone.error().full())});
    }
    // The watchdog's error is returned even when the undo worked, so the caller sees a failed
    // update.
    return watchdog;
  }
  return Unit{};
}

// Unlinks `name` in `folder` (never following a link) and logs how that went under `path`.
void remove_and_log(int folder, const char* name, const std::string& path) {
  if (::unlinkat(folder, name, 0) == 0) {
    log::info(kUpdateTarget, "removed stale update artifact", {log::kv("path", path)});
  } else {
    // Copied before logging, which may itself change errno.
    const std::string error = std::strerror(errno);
    log::warn(kUpdateTarget, "failed to remove stale update artifact", {log::kv("error", error), log::kv("path", path)});
  }
}

// "<base>.<32 hex digits>.part": the private file a download or a copy fills before renaming it to
// <base> (a download's <base> is its destination's name with a "." before it). Gives <base>.
std::optional<std::string_view> part_file_base(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  constexpr std::size_t kHexDigits = 32;
  // The shortest name accepted has 39 characters: a one-character base, a dot, 32 digits and
  // ".part". This bound also keeps the subtractions below from wrapping.
  if (!name.ends_with(kSuffix) || name.size() < kSuffix.size() + kHexDigits + 2) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  for (char c : stem.substr(stem.size() - kHexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (stem[stem.size() - kHexDigits - 1] != '.') return std::nullopt;
  // For ".agent.new.<32 digits>.part" the name has 48 characters and the stem 43; the dot is found
  // at index 10, and the first 10 characters, ".agent.new", are returned. The result is a view
  // into `name` and lives no longer than that text.
  return stem.substr(0, stem.size() - kHexDigits - 1);
}

// Removes the files of `folder` that `is_left` picks out, and only regular files of this process's
// own user: what the agent itself left, never a link or another user's file in a shared folder.
template <class Pick>
void remove_left_files(const std::string& folder, Pick is_left) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  if (dir == nullptr) return;
  // The directory stream now owns the descriptor and closedir will close it, so it must not be
  // closed a second time. The number stays usable for the calls below until then.
  const int dir_fd = fd.release();
  // Names are copied first and removed afterwards: readdir may reuse its entry, and deleting while
  // reading makes it unspecified which entries are still returned.
  std::vector<std::string> picked;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_left(std::string_view(entry->d_name))) picked.emplace_back(entry->d_name);
  }
  for (const auto& name : picked) {
    struct stat st {};
    // A link is reported as a link, not as its target, so the regular-file test below rejects it.
    // A file that has vanished since the scan is skipped.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    remove_and_log(dir_fd, name.c_str(), (std::filesystem::path(folder) / name).string());
  }
  ::closedir(dir);
}

}  // namespace

void remove_stale_update_artifacts_beside(std::string_view executable_path) {
  const std::string staged = std::string(executable_path) + ".new";
  struct stat st {};
  // lstat also finds a link whose target is gone. This exact name is removed without the type and
  // owner checks that the part files get.
  if (::lstat(staged.c_str(), &st) == 0) remove_and_log(AT_FDCWD, staged.c_str(), staged);

  // What a download of the update, or an install's copy of the program, left part-way.
  const std::filesystem::path executable(executable_path);
  const std::string name = executable.filename().string();
  // For an executable named "agent", the entries matched are ".agent.new.<32 digits>.part" from a
  // download and "agent.<32 digits>.part" from a copy.
  const std::string download_base = "." + name + ".new";
  remove_left_files(executable.parent_path().string(), [&](std::string_view entry) {
    const auto base = part_file_base(entry);
    return base && (*base == download_base || *base == name);
  });
}

void remove_stale_package_downloads(const std::string& temp_folder) {
  remove_left_files(temp_folder, [](std::string_view entry) {
    if (device::is_package_file_name(entry)) return true;
    // A part file of a package has a dot before the package's name, so the dot is dropped before
    // the name is tested. Part files with any other base are left alone.
    const auto base = part_file_base(entry);
    return base && base->starts_with('.') && device::is_package_file_name(base->substr(1));
  });
}

void remove_stale_update_artifacts() {
  if (auto self = platform::current_executable_path()) remove_stale_update_artifacts_beside(*self);
  // Runs even when the executable's path could not be found.
  remove_stale_package_downloads(temporary_directory().string());
}

namespace device {

Result<Unit> make_executable(const std::string& path) {
  struct stat st {};
  // Only the success of stat matters; it gives a file that cannot be reached its own error text,
  // apart from a failed chmod.
  if (::stat(path.c_str(), &st) != 0) return fail(Error(os_error()).context(fmt::format("stat staged artifact {}", path)));
  if (::chmod(path.c_str(), 0755) != 0) return fail(Error(os_error()).context(fmt::format("chmod +x {}", path)));
  return Unit{};
}

Result<Unit> preflight_staged_binary(const std::string& path) {
  const std::vector<std::string> args{"version"};
  // This runs the new build while the old one is still installed, so a build that cannot start or
  // exits with an error never reaches the swap.
  auto out = run_output(path, args);
  if (!out) return fail(std::move(out.error()).context(fmt::format("starting staged Linux agent {}", path)));
  if (out->status.success()) return Unit{};
  const std::string err = trimmed(out->stderr_text);
  const std::string std_out = trimmed(out->stdout_text);
  // The separator appears only when both streams have text: "bad option" and "usage" give "bad
  // option; usage", while one alone is printed as it is.
  return fail("staged Unix agent failed preflight (status {}): {}{}{}", out->status.describe(), err,
              !err.empty() && !std_out.empty() ? "; " : "", std_out);
}

Result<Unit> swap_update_artifacts(const std::string& current, const std::string& staged, const std::string& backup,
                                   std::string_view build_id, std::string_view label) {
  struct stat st {};
  // With nothing at `current`, no backup is made and a failed second rename has nothing to move
  // back.
  const bool had_current = ::lstat(current.c_str(), &st) == 0;
  // The result of the unlink is ignored, since having no earlier backup is normal. Both moves are
  // renames, which fail across file systems, so the staged file, the executable and the backup
  // must share one.
  if (had_current) {
    ::unlink(backup.c_str());
    if (::rename(current.c_str(), backup.c_str()) != 0)
      return fail(Error(os_error()).context(fmt::format("renaming {} → {}", current, backup)));
    log::info(kUpdateTarget, "old Linux update artifact moved aside",
              {kv("build_id", build_id), kv("label", label), kv("from", current), kv("to", backup)});
  }
  if (::rename(staged.c_str(), current.c_str()) != 0) {
    // The error is built before the move back, whose own rename could overwrite errno.
    Error e = Error(os_error()).context(fmt::format("renaming {} → {}", staged, current));
    // Leave the executable's path empty and launchd would have nothing to start.
    if (had_current && ::rename(backup.c_str(), current.c_str()) != 0) {
      log::warn(kUpdateTarget, "failed to move the previous build back", {kv("error", os_error()), kv("path", backup)});
    }
    return fail(std::move(e));
  }
  log::info(kUpdateTarget, "new Linux update artifact in place",
            {kv("build_id", build_id), kv("label", label), kv("path", current)});
  return Unit{};
}

Result<Unit> undo_swap(const std::string& current, const std::string& backup) {
  // The rename replaces the new program in one step and uses up the backup, so a second undo would
  // fail.
  if (::rename(backup.c_str(), current.c_str()) != 0)
    return fail(Error(os_error()).context(fmt::format("renaming {} → {}", backup, current)));
  return Unit{};
}

void resign_app_after_update(std::string_view build_id) {
  auto app = bundle::placed(bundle::kApp);
  auto binary = bundle::placed(bundle::kBinary);
  auto entitlements = bundle::placed(bundle::kEntitlements);
  if (!app || !binary || !entitlements) {
    const Error& e = !app ? app.error() : !binary ? binary.error() : entitlements.error();
    log::warn(kUpdateTarget, "persistent codesign failed; existing TCC grants may not bind to the updated binary",
              {kv("build_id", build_id), kv("error", e.full())});
    return;
  }
  // A failed write does not end the function: signing is still tried with whatever file is at that
  // path.
  if (auto w = install::write_file(*entitlements, install::entitlements_plist()); !w) {
    log::warn(kUpdateTarget, "failed to write macOS signing entitlements",
              {kv("error", w.error().full()), kv("path", *entitlements)});
  }
  if (auto s = signing::ensure_signing_identity_and_sign(*app, *binary, *entitlements); !s) {
    log::warn(kUpdateTarget, "persistent codesign failed; existing TCC grants may not bind to the updated binary",
              {kv("build_id", build_id), kv("error", s.error().full())});
    return;
  }
  log::info(kUpdateTarget, "re-signed .app bundle after update with persistent endpoint identity",
            {kv("build_id", build_id), kv("path", *app), kv("identity", bundle::kSigningIdentityName)});
}

// The parameters are taken by value so that the coroutine owns them across its suspensions.
boost::asio::awaitable<Result<Unit>> apply_self_update(UpdateRequest request, DownloadSettings settings,
                                                       boost::asio::any_io_executor blocking) {
  log::info(kUpdateTarget, "applying agent self-update", {kv("build_id", request.build_id), kv("url", request.url)});
  // A developer's build is never replaced: only an executable under the stand-in root (any on a Mac).
  if (auto mine = platform::check_machine_file(request.executable); !mine)
    co_return fail(std::move(mine.error()).context("locating current executable"));
  // The build id is written into a script root runs.
  if (has_control_character(request.build_id))
    co_return fail("update build_id contains a control character");

  // Staged in the executable's own folder, so that the later rename normally stays within one file
  // system.
  const std::string staged = request.executable + ".new";
  DownloadRequest download{request.url, request.sha256, staged, 0600, "update",
                           fmt::format("writing staged update to {}", staged)};
  if (auto got = co_await download_verified(std::move(download), std::move(settings), blocking); !got) co_return got;
  log::info(kUpdateTarget, "downloaded and verified update binary", {kv("build_id", request.build_id), kv("path", staged)});

  // Capturing by reference works because this coroutine stays suspended, keeping `request` and
  // `staged` alive, until the work has finished.
  co_return co_await async::run_blocking(blocking, [&] { return install_staged(request, staged); });
}

}  // namespace device
}  // namespace jorv
