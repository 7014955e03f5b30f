// The `install` and `uninstall` subcommands and the property lists they write.

#include "agent/device/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "agent/base/io.h"
#include "agent/base/random.h"
#include "agent/device/bundle.h"
#include "agent/device/signing.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/child.h"
#include "agent/process/command_runner.h"
#include "platform/executable_path.h"
#include "platform/system_paths.h"
#include "shared/wire/utf8.h"

namespace jorv::install {
namespace {

namespace fs = std::filesystem;
using log::kv;

// Installs the agent as a root LaunchDaemon from a signed application bundle, and takes it away
// again. Both commands check for root, then resolve the fixed macOS paths to this machine's files
// before touching anything. Installing fills the bundle, signs it, links it, writes the daemon's
// property list and only then loads it, since each step uses what the earlier ones left; the first
// failure returned ends the run and leaves the finished steps in place. Uninstalling unloads the
// daemon first and then removes files, logging removal failures instead of stopping.
constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr std::string_view kPlistTail = "</dict>\n</plist>\n";

// CFBundleExecutable must equal the file name of the binary inside Contents/MacOS, or macOS finds
// no program in the bundle. LSUIElement keeps the agent out of the Dock.
constexpr std::string_view kInfoEntries =
    "    <key>CFBundleName</key><string>JorvAgent</string>\n"
    "    <key>CFBundleDisplayName</key><string>Jorv Agent</string>\n"
    "    <key>CFBundleIdentifier</key><string>com.jorv.agent</string>\n"
    "    <key>CFBundleVersion</key><string>1</string>\n"
    "    <key>CFBundleShortVersionString</key><string>1.0</string>\n"
    "    <key>CFBundlePackageType</key><string>APPL</string>\n"
    "    <key>CFBundleExecutable</key><string>jorv-agent</string>\n"
    "    <key>LSUIElement</key><true/>\n"
    "    <key>NSScreenCaptureDescription</key><string>Jorv RMM needs Screen Recording access to stream your desktop "
    "to remote operators.</string>\n";
// Lets the process load libraries signed by another team, which library validation would refuse
// under the hardened runtime.
constexpr std::string_view kEntitlementEntries =
    "    <key>com.apple.security.cs.disable-library-validation</key>\n"
    "    <true/>\n";

// The entries go in unescaped, so they must already be complete key and value elements.
std::string join_plist(std::string_view entries) {
  std::string out(kPlistHead);
  out += entries;
  out += kPlistTail;
  return out;
}

// Built on first use and kept until the program ends, so the views handed out by info_plist stay
// valid.
const std::string& info_plist_text() {
  static const std::string text = join_plist(kInfoEntries);
  return text;
}
const std::string& entitlements_text() {
  static const std::string text = join_plist(kEntitlementEntries);
  return text;
}

// A path that held `&`, `<` or `>` would otherwise make the property list unreadable to launchd.
std::string xml_text(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    // One pass over the input, so the ampersand of an entity just written is not escaped again:
    // a&b becomes a&amp;b.
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Tests the effective user, so a run under sudo passes.
Result<Unit> require_root(std::string_view command) {
  if (::geteuid() == 0) return Unit{};
  return fail(
      "jorv-agent {0} requires root (LaunchDaemon {0} touches /Library/LaunchDaemons and /usr/local/bin). Re-run "
      "with sudo.",
      command);
}

void print_lines(std::initializer_list<std::string> lines) {
  for (const auto& line : lines) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

// A folder that already exists is no error, which lets an install be repeated.
Result<Unit> create_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", dir)));
  return Unit{};
}

// Copies through a private file beside the target and renames it into place, so a running
// program at the target is replaced, never rewritten under itself.
Result<Unit> copy_into_place(const std::string& source, const std::string& dest) {
  const std::string context = fmt::format("copying {} -> {}", source, dest);
  // The random name in the target's own folder keeps the rename on one file system, and
  // copy_options::none makes an existing file of that name an error instead of overwriting it.
  const std::string part = fmt::format("{}.{}.part", dest, Uuid::v4().simple());
  std::error_code ec;
  fs::copy_file(source, part, fs::copy_options::none, ec);
  if (!ec) fs::rename(part, dest, ec);
  if (ec) {
    // A separate error code, so the cleanup cannot replace the failure about to be reported.
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail(Error(ec.message()).context(context));
  }
  return Unit{};
}

// Resolves the tool's name to this machine's program first; a name that cannot be resolved fails
// before anything runs.
Result<Unit> run_machine_checked(std::string_view name, const std::vector<std::string>& args) {
  auto program = platform::machine_program(name);
  if (!program) return fail(std::move(program).error());
  return run_checked(*program, args);
}

// The files the commands touch on this machine. The daemon's property list names the binary and
// logs by their macOS constants instead.
struct Placed {
  std::string app, macos_dir, resources_dir, binary, info, entitlements, link_dir, link, plist;
};

// All or nothing: one path that cannot be placed fails the whole call, so callers never see a
// partly filled set.
Result<Placed> place_all() {
  Placed p;
  // The array size must follow the entries: a row removed without lowering the 9 would leave a
  // null pointer that the loop writes through.
  const std::array<std::pair<std::string*, std::string_view>, 9> table{{
      {&p.app, bundle::kApp},
      {&p.macos_dir, bundle::kMacOsDir},
      {&p.resources_dir, bundle::kResourcesDir},
      {&p.binary, bundle::kBinary},
      {&p.info, bundle::kInfoPlist},
      {&p.entitlements, bundle::kEntitlements},
      {&p.link_dir, bundle::kLinkDir},
      {&p.link, bundle::kLink},
      {&p.plist, bundle::kDaemonPlist},
  }};
  for (const auto& [out, macos_path] : table) {
    auto path = bundle::placed(macos_path);
    if (!path) return fail(std::move(path).error());
    *out = std::move(*path);
  }
  return p;
}

// Unlinks links and files, removes folders with their content; never follows a link.
void remove_installed(const std::string& path) {
  // lstat describes the link itself, so a link to a folder fails the S_ISDIR test and is unlinked,
  // leaving its target alone.
  struct stat st {};
  std::error_code ec;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log::info(kInstallTarget, "already absent", {kv("path", path)});
      return;
    }
    ec.assign(errno, std::generic_category());
  } else if (S_ISDIR(st.st_mode)) {
    fs::remove_all(path, ec);
  } else if (::unlink(path.c_str()) != 0) {
    ec.assign(errno, std::generic_category());
  }
  // A failure is logged and not returned, so the caller goes on to its remaining paths.
  if (ec) {
    log::warn(kInstallTarget, "failed to remove", {kv("path", path), kv("error", ec.message())});
    return;
  }
  log::info(kInstallTarget, "removed", {kv("path", path)});
}

}  // namespace

std::string_view info_plist() { return info_plist_text(); }
std::string_view entitlements_plist() { return entitlements_text(); }

// launchd passes each string of ProgramArguments as one argument, so a path with spaces needs no
// quoting, only XML escaping. With a config of /etc/a b the agent gets run, --config and /etc/a b.
// KeepAlive has launchd start the agent again whenever it exits.
std::string launchdaemon_plist(std::string_view binary, std::optional<std::string_view> config) {
  std::string out(kPlistHead);
  out += "    <key>Label</key>\n    <string>com.jorv.agent</string>\n";
  out += "    <key>ProgramArguments</key>\n    <array>\n";
  out += fmt::format("        <string>{}</string>\n        <string>run</string>\n", xml_text(binary));
  if (config) out += fmt::format("        <string>--config</string>\n        <string>{}</string>\n", xml_text(*config));
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n    <true/>\n    <key>KeepAlive</key>\n    <true/>\n";
  out += fmt::format("    <key>StandardOutPath</key>\n    <string>{}</string>\n", bundle::kStdoutLog);
  out += fmt::format("    <key>StandardErrorPath</key>\n    <string>{}</string>\n", bundle::kStderrLog);
  out += kPlistTail;
  return out;
}

// The path comparison also accepts repeated separators, so /a//b equals /a/b. Neither comparison
// resolves links; the installer passes paths it has already made canonical.
bool is_app_bundle_binary(std::string_view path, std::string_view bundle_binary) {
  return path == bundle_binary || fs::path(path) == fs::path(bundle_binary);
}

// Overwrites in place. The 0644 applies only when the file is created, and is narrowed by the
// umask; an existing file keeps its mode and owner.
Result<Unit> write_file(const std::string& path, std::string_view bytes) {
  const std::string context = fmt::format("writing {}", path);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(Error(os_error_text(errno)).context(context));
  if (auto written = write_all(fd.get(), bytes); !written) return fail(std::move(written.error()).context(context));
  // Some file systems report a failed write only at close, so its result counts. release gives up
  // ownership first, or the destructor would close the descriptor a second time.
  if (::close(fd.release()) != 0) return fail(Error(os_error_text(errno)).context(context));
  return Unit{};
}

// Loads the daemon into the system domain. A refusal because it is loaded already, as on a
// repeated install, becomes a restart; another refusal is returned with launchctl's own text.
Result<Unit> launchctl_bootstrap() {
  auto plist = bundle::placed(bundle::kDaemonPlist);
  if (!plist) return fail(std::move(plist).error());
  auto launchctl = platform::machine_program("launchctl");
  if (!launchctl) return fail(std::move(launchctl.error()).context("running launchctl bootstrap"));
  const std::vector<std::string> args{"bootstrap", "system", *plist};
  auto out = run_output(*launchctl, args);
  if (!out) return fail(std::move(out.error()).context("running launchctl bootstrap"));
  if (out->status.success()) return Unit{};
  const std::string err = wire::utf8_lossy(out->stderr_text);
  std::string lowered = err;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (err.find("already bootstrapped") != std::string::npos || lowered.find("already loaded") != std::string::npos) {
    log::info(kInstallTarget, "LaunchDaemon already bootstrapped; kickstarting to pick up changes");
    // The -k ends a running instance before starting the service; without it, a running agent
    // would be left as it is.
    const std::vector<std::string> kick{"kickstart", "-k", std::string(bundle::kServiceTarget)};
    return run_checked(*launchctl, kick);
  }
  return fail("launchctl bootstrap system {} failed: {}", *plist, err);
}

// Without a given binary, the running executable installs itself.
Result<Unit> install_launchdaemon(std::optional<std::string> binary, std::optional<std::string> config) {
  if (auto root = require_root("install"); !root) return root;
  auto placed = place_all();
  if (!placed) return fail(std::move(placed).error());
  const Placed& p = *placed;

  std::string source;
  if (binary) {
    source = *binary;
  } else {
    auto self = platform::current_executable_path();
    if (!self) return fail(std::move(self.error()).context("locating current executable"));
    source = *self;
  }

  // write_file and the copy create no folders, so these must exist first.
  for (const auto* dir : {&p.macos_dir, &p.resources_dir})
    if (auto made = create_dirs(*dir); !made) return made;
  // Both property lists are written before signing, because the signature covers the bundle's
  // contents and the signing step is given the entitlements file.
  if (auto w = write_file(p.info, info_plist()); !w) return w;
  if (auto w = write_file(p.entitlements, entitlements_plist()); !w) return w;

  std::error_code ec;
  // Resolving links lets an install started through the /usr/local/bin link be recognised as the
  // bundle's own binary. The target is resolved weakly because it need not exist yet on a first
  // install.
  const fs::path canonical = fs::canonical(source, ec);
  std::error_code bundle_ec;
  const fs::path bundle_binary = fs::weakly_canonical(p.binary, bundle_ec);
  // If either path could not be resolved, the copy is tried anyway, and a missing source is then
  // reported by the copy itself.
  if (!ec && !bundle_ec && is_app_bundle_binary(canonical.native(), bundle_binary.native())) {
    log::info(kInstallTarget, "binary already in place, skipping copy", {kv("path", p.binary)});
  } else {
    log::info(kInstallTarget, "copying agent binary into .app bundle", {kv("source", source), kv("dest", p.binary)});
    if (auto copied = copy_into_place(source, p.binary); !copied) return copied;
    if (auto mode = run_machine_checked("chmod", {"755", p.binary}); !mode) return mode;
  }

  // Must follow the copy, since replacing the binary afterwards would invalidate the signature,
  // and precede the bootstrap, which starts it.
  if (auto sign = signing::ensure_signing_identity_and_sign(p.app, p.binary, p.entitlements); !sign) return sign;
  log::info(kInstallTarget, "codesigned .app bundle with persistent endpoint identity",
            {kv("path", p.app), kv("identity", bundle::kSigningIdentityName)});

  if (auto made = create_dirs(p.link_dir); !made) return made;
  // Usually fails because the link is there from an earlier install, which is what we want.
  fs::create_symlink(p.binary, p.link, ec);
  log::info(kInstallTarget, "created compatibility symlink", {kv("symlink", p.link), kv("target", p.binary)});

  const std::string plist = launchdaemon_plist(bundle::kBinary, config ? std::optional<std::string_view>(*config)
                                                                       : std::nullopt);
  log::info(kInstallTarget, "writing LaunchDaemon plist", {kv("path", p.plist)});
  if (auto w = write_file(p.plist, plist); !w) return w;
  // launchd refuses a daemon property list that others may write or that root does not own, and
  // write_file leaves an existing file's mode and owner alone.
  if (auto mode = run_machine_checked("chmod", {"644", p.plist}); !mode) return mode;
  if (auto owner = run_machine_checked("chown", {"root:wheel", p.plist}); !owner) return owner;

  log::info(kInstallTarget, fmt::format("bootstrapping LaunchDaemon {}", bundle::kServiceTarget));
  // Comes last because RunAtLoad starts the agent as soon as the property list is loaded.
  if (auto boot = launchctl_bootstrap(); !boot) return boot;

  print_lines({
      fmt::format("Jorv Agent installed as a LaunchDaemon ({}).", bundle::kServiceTarget),
      fmt::format("App bundle: {}", p.app),
      fmt::format("Binary:     {}", p.binary),
      fmt::format("Plist:      {}", p.plist),
      "",
      "⚠️  IMPORTANT: Open System Settings → Privacy & Security →",
      "   Screen Recording and enable Jorv Agent.",
      "   Also enable it under Accessibility and Input Monitoring.",
      "   Then restart the daemon:",
      "   sudo launchctl kickstart -k system/com.jorv.agent",
  });
  return Unit{};
}

// Being unable to run launchctl ends the uninstall before a file is removed, while a bootout that
// runs and fails does not.
Result<Unit> uninstall_launchdaemon() {
  if (auto root = require_root("uninstall"); !root) return root;
  auto placed = place_all();
  if (!placed) return fail(std::move(placed).error());
  const Placed& p = *placed;

  log::info(kInstallTarget, "booting out LaunchDaemon", {kv("target", bundle::kServiceTarget)});
  auto launchctl = platform::machine_program("launchctl");
  if (!launchctl) return fail(std::move(launchctl.error()).context("running launchctl bootout"));
  // Unloading comes before the removal; a daemon still loaded with KeepAlive would be started
  // again by launchd while its files disappear.
  const std::vector<std::string> args{"bootout", std::string(bundle::kServiceTarget)};
  auto out = run_output(*launchctl, args);
  if (!out) return fail(std::move(out.error()).context("running launchctl bootout"));
  if (!out->status.success()) {
    const std::string err = wire::utf8_lossy(out->stderr_text);
    // These texts mean the service was not loaded, which is the wanted end state, so they are
    // logged as information and not as a warning.
    if (err.find("Could not find specified service") != std::string::npos ||
        err.find("No such process") != std::string::npos) {
      log::info(kInstallTarget, "LaunchDaemon was not loaded; nothing to boot out");
    } else {
      log::warn(kInstallTarget, "launchctl bootout reported an error (continuing with file removal)",
                {kv("stderr", err)});
    }
  }

  // The property list goes first, so an uninstall interrupted here leaves no daemon entry for the
  // next boot. Removing the bundle leaves the link dangling, but it can still be unlinked because
  // its target is not consulted.
  for (const auto* path : {&p.plist, &p.app, &p.link}) remove_installed(*path);

  print_lines({"Jorv Agent LaunchDaemon uninstalled.", fmt::format("Removed: {}", p.app),
               fmt::format("Removed: {}", p.plist)});
  return Unit{};
}

}  // namespace jorv::install
