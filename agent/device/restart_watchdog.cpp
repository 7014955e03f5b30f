// The restart watchdog's script and its submission to launchd.

#include "agent/device/restart_watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/io.h"
#include "agent/base/random.h"
#include "agent/base/temp_directory.h"
#include "agent/device/bundle.h"
#include "agent/device/install.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/child.h"
#include "agent/process/command_runner.h"
#include "platform/system_paths.h"
#include "shared/wire/utf8.h"

namespace jorv::device {
namespace {

// Returns only the inside of a single-quoted shell word; the caller or the template adds the outer
// quotes. Each quote becomes four characters that close the word, add a literal quote and open it
// again: it's turns into it'\''s. Nothing else needs escaping, since a shell expands nothing
// between single quotes.
std::string single_quoted(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

// A macOS path as it is; anything a shell would read otherwise (a stand-in root with a space, say)
// in quotes.
std::string shell_word(std::string_view value) {
  // An empty value passes the character search, so it is tested on its own: it must come out as ''
  // or the shell would see no word at all.
  const bool plain = !value.empty() && value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789/._-") == std::string_view::npos;
  return plain ? std::string(value) : "'" + single_quoted(value) + "'";
}

// Filled in by fmt: single braces are named slots and doubled ones come out as the shell's or
// awk's own braces, so a literal brace added here must be doubled. The script waits at most 20
// rounds of half a second, 10 seconds, for the old process and then restarts the service anyway.
// It looks for 'state = running' up to 15 times, 2 seconds apart, and rolls back only if that
// fails and the backup still exists. Removing the launchd job comes last because it can end the
// script itself.
constexpr std::string_view kTemplate = R"SCRIPT(#!/bin/sh
LOG={log}
PID={pid}
LABEL=system/com.jorv.agent
PLIST={plist}
EXE='{exe}'
BACKUP='{backup}'
BUILD='{build}'
UPDATE_LABEL='{update_label}'
{{
  echo "[$(date -Is)] update $BUILD restart watchdog waiting for pid $PID"
  i=0
  while kill -0 "$PID" 2>/dev/null && [ "$i" -lt 20 ]; do i=$((i+1)); sleep 0.5; done
  launchctl bootout "$LABEL" 2>/dev/null || true
  launchctl bootstrap system "$PLIST" || true
  launchctl kickstart -k "$LABEL" || true
  i=0
  while [ "$i" -lt 15 ]; do
    launchctl print "$LABEL" 2>/dev/null | grep -q 'state = running' && break
    i=$((i+1)); sleep 2
  done
  if launchctl print "$LABEL" 2>/dev/null | grep -q 'state = running'; then
    rm -f "$BACKUP"
    echo "[$(date -Is)] update $BUILD verified running"
  elif [ -f "$BACKUP" ]; then
    echo "[$(date -Is)] update $BUILD failed startup; rolling back"
    launchctl bootout "$LABEL" 2>/dev/null || true
    [ -f "$EXE" ] && mv "$EXE" "$EXE.failed"
    mv "$BACKUP" "$EXE"
    # Executables beside the main binary are nested code to codesign --deep;
    # remove the failed candidate before resealing the app bundle.
    rm -f "$EXE.failed"
    xattr -cr {app} || true
    SIGNING_IDENTITY="$(security find-certificate -a -Z -c 'Jorv RMM Local Code Signing' /Library/Keychains/System.keychain 2>/dev/null | awk '/SHA-1 hash:/ {{print $3; exit}}')"
    if [ -n "$SIGNING_IDENTITY" ]; then
      codesign --force --sign "$SIGNING_IDENTITY" --entitlements {entitlements} {bundle_binary} || true
      codesign --force --sign "$SIGNING_IDENTITY" {app} || true
    else
      echo "persistent Jorv code-signing identity missing during rollback; refusing ad-hoc fallback"
    fi
    launchctl bootstrap system "$PLIST" || true
    launchctl kickstart -k "$LABEL" || true
  fi
}} >> "$LOG" 2>&1
rm -f "$0"
launchctl remove "$UPDATE_LABEL" >/dev/null 2>&1 || true
)SCRIPT";

// A fresh file nobody else can have prepared: root runs it.
Result<std::string> write_private_script(const std::string& text, pid_t pid) {
  const std::string path =
      (temporary_directory() / fmt::format("jorv-agent-restart-{}-{}.sh", pid, Uuid::v4().simple())).string();
  const std::string context = fmt::format("writing macOS restart watchdog {}", path);
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so the text
  // can't land in a file someone else prepared. O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd.valid()) return fail(Error(os_error_text(errno)).context(context));
  if (auto written = write_all(fd.get(), text); !written) {
    ::unlink(path.c_str());
    return fail(std::move(written.error()).context(context));
  }
  // The umask may have narrowed the mode the file was created with.
  if (::fchmod(fd.get(), 0700) != 0 || ::close(fd.release()) != 0) {
    // Saved before unlink, which can overwrite errno. close is checked as well because a write
    // error may only show up there, and release keeps Fd from closing the same descriptor twice.
    const int err = errno;
    ::unlink(path.c_str());
    return fail(Error(os_error_text(err)).context(fmt::format("chmod +x {}", path)));
  }
  return path;
}

}  // namespace

// Pid 4321 gives com.jorv.agent.update.4321. The submission and the script's final launchctl
// remove must use the same label, or the job would stay registered.
std::string watchdog_label(pid_t pid) { return fmt::format("com.jorv.agent.update.{}", pid); }

std::string restart_watchdog_script(const WatchdogScript& v) {
  // Slots are matched by name while the program runs, so one without an argument here makes fmt
  // throw rather than fail the build. Inserted values aren't scanned again, so braces in a path
  // stay as they are.
  return fmt::format(fmt::runtime(kTemplate), fmt::arg("log", shell_word(v.log)), fmt::arg("pid", v.pid),
                     fmt::arg("plist", shell_word(v.plist)), fmt::arg("exe", single_quoted(v.exe)),
                     fmt::arg("backup", single_quoted(v.backup)), fmt::arg("build", single_quoted(v.build)),
                     fmt::arg("update_label", single_quoted(v.update_label)), fmt::arg("app", shell_word(v.app)),
                     fmt::arg("entitlements", shell_word(v.entitlements)),
                     fmt::arg("bundle_binary", shell_word(v.bundle_binary)));
}

Result<Unit> submit_restart_watchdog(std::string_view build_id, std::string_view executable) {
  constexpr std::string_view kLocating = "locating agent for macOS restart watchdog";
  WatchdogScript values;
  // The script waits for this very process, so the call has to come from the agent being replaced,
  // which has about ten seconds to finish before its service is stopped regardless.
  values.pid = ::getpid();
  values.exe = std::string(executable);
  values.build = std::string(build_id);
  values.update_label = watchdog_label(values.pid);
  const std::pair<std::string*, std::string_view> placed_paths[] = {
      {&values.log, bundle::kWatchdogLog},   {&values.plist, bundle::kDaemonPlist},
      {&values.app, bundle::kApp},           {&values.bundle_binary, bundle::kBinary},
      {&values.entitlements, bundle::kEntitlements}, {&values.backup, bundle::kBackup},
  };
  // The paths and launchctl are resolved before the script is written, so a failed lookup leaves
  // no file behind.
  for (const auto& [out, macos_path] : placed_paths) {
    auto path = bundle::placed(macos_path);
    if (!path) return fail(std::move(path.error()).context(std::string(kLocating)));
    *out = std::move(*path);
  }
  auto launchctl = platform::machine_program("/bin/launchctl");
  if (!launchctl) return fail(std::move(launchctl.error()).context(std::string(kLocating)));

  auto script = write_private_script(restart_watchdog_script(values), values.pid);
  if (!script) return fail(std::move(script).error());

  const std::vector<std::string> args{"submit", "-l", values.update_label, "--", "/bin/sh", *script};
  auto out = run_output(*launchctl, args);
  // The script deletes itself only when it runs. If launchctl can't be run, or exits non-zero
  // below, no job will do that, so both failure paths unlink it here.
  if (!out) {
    ::unlink(script->c_str());
    return fail(std::move(out.error()).context(fmt::format("submitting macOS restart watchdog {}", *script)));
  }
  if (!out->status.success()) {
    ::unlink(script->c_str());
    return fail("launchctl submit failed for macOS update watchdog: {}", wire::utf8_lossy(out->stderr_text));
  }
  log::info(kUpdateTarget, "submitted independent macOS restart watchdog",
            {log::kv("build_id", build_id), log::kv("path", *script), log::kv("label", values.update_label)});
  // Success means only that launchctl accepted the job; how the restart went shows up later in the
  // watchdog's log.
  return Unit{};
}

}  // namespace jorv::device
