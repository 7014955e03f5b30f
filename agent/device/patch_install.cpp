// Patch jobs: the process-wide lock, the progress and result messages, and the softwareupdate and
// brew runs behind them.

#include "agent/device/patch_install.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "agent/async/async_mutex.h"
#include "agent/base/text.h"
#include "agent/collect/homebrew.h"
#include "agent/collect/patch_scan.h"
#include "platform/job_limits.h"
#include "shared/wire/utf8.h"

namespace jorv::patch_install {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLabelPrefix = "Label:";
constexpr std::string_view kOsRollbackRefusal =
    "Native OS update rollback is not supported; only explicitly uninstall-capable third-party applications can be "
    "removed.";
// Texts in brew's failure that mean the formula is not installed, so `upgrade` cannot apply.
constexpr std::array<std::string_view, 4> kNotInstalledMarks = {"no available formula", "is not installed",
                                                               "no such keg", "no installed keg"};

// Every job holds it while it changes the system; never destroyed, so a job still running while
// the process exits finds it intact.
async::AsyncMutex& patch_lock() {
  static auto* lock = new async::AsyncMutex();
  return *lock;
}

std::string trimmed(std::string_view bytes) {
  return std::string(text::trim_white_space(wire::utf8_lossy(bytes)));
}

PatchOutcome failed(std::string message) { return {std::move(message), "failed", false, false}; }
PatchOutcome succeeded(std::string message) { return {std::move(message), "succeeded", true, false}; }

// A tool's run: its output, or why it could not start, or that it ran out of time (then stopped).
struct ToolRun {
  std::string program;  // as started
  Result<CommandOutput> output;
  bool timed_out() const { return output && output->timed_out; }
  // The system's reason alone when the program could not be started.
  std::string start_error() const {
    const std::string text = output.error().full();
    const std::string prefix = fmt::format("spawning {}: ", program);
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  }
};

asio::awaitable<ToolRun> run_tool(std::string program, std::vector<std::string> args, Clock::time_point deadline,
                                  const process::StopTimings& stop) {
  process::AsyncRunOptions options;
  options.time_limit = std::max(deadline - Clock::now(), Clock::duration::zero());
  options.stop = stop;
  std::string started = program;
  Result<CommandOutput> output = co_await process::run_output_async(std::move(program), std::move(args), options);
  co_return ToolRun{std::move(started), std::move(output)};
}

// `brew VERB --formula NAME`, as the account that can change brew when the agent is root.
// (Arguments are built into named variables: the co_await rule of async/runtime.h.)
asio::awaitable<ToolRun> brew_formula_command(std::string_view verb, std::string_view name,
                                              Clock::time_point deadline, const process::StopTimings& stop) {
  const std::vector<std::string> args{std::string(verb), "--formula", std::string(name)};
  auto inv = homebrew::brew_invocation(homebrew::current_brew_identity(), args);
  if (!inv) co_return ToolRun{std::string(homebrew::kBrewProgram), fail(std::move(inv).error())};
  co_return co_await run_tool(std::move(inv->program), std::move(inv->args), deadline, stop);
}

std::string timed_out_message(bool uninstall, const PatchTimings& timings) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings.limit).count();
  return fmt::format("Patch {} timed out after {}s", uninstall ? "uninstall" : "install", secs);
}

// A part of a Homebrew name: a letter or digit, then letters, digits and `also`.
bool is_name_part(std::string_view part, std::string_view also) {
  const auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  return !part.empty() && plain(part.front()) &&
         std::all_of(part.begin(), part.end(), [&](char c) { return plain(c) || also.find(c) != std::string_view::npos; });
}

// Server ids become arguments. One that looks like an option could change what the tool does; a
// control character cuts or hides part of it (a NUL ends the argument early); and brew reads a
// name with a "/" or a ".rb" ending as a tap to fetch or a formula file to load, so a Homebrew
// name must be a plain one ("3pp:homebrew." leaves it empty), or "user/tap/name" of a tap this
// Homebrew already has.
std::optional<PatchOutcome> refuse_unsafe_id(const PatchTarget& target, std::string_view patch_id) {
  const auto refuse = [&](std::string_view why) {
    return failed(fmt::format("refusing patch id {}: {}", text::escaped_controls(patch_id), why));
  };
  if (std::any_of(patch_id.begin(), patch_id.end(), text::is_control)) return refuse("it holds control characters");
  if (target.name.starts_with('-')) return refuse("it must not start with '-'");
  if (!target.homebrew || target.name.empty()) return std::nullopt;
  constexpr std::string_view kNameAlso = "@+._-";
  constexpr std::string_view kTapAlso = "_-";
  const auto first = target.name.find('/');
  const auto last = target.name.rfind('/');
  const std::string_view name = std::string_view(target.name).substr(last == std::string::npos ? 0 : last + 1);
  if (!is_name_part(name, kNameAlso) || name.ends_with(".rb")) return refuse("it does not name a Homebrew formula");
  if (first == std::string::npos) return std::nullopt;
  const std::string_view user = std::string_view(target.name).substr(0, first);
  const std::string_view repo = std::string_view(target.name).substr(first + 1, last - first - 1);
  if (first == last || !is_name_part(user, kTapAlso) || !is_name_part(repo, kTapAlso))
    return refuse("it does not name a Homebrew formula");
  if (!homebrew::has_tap(homebrew::current_brew_identity(), user, repo))
    return refuse(fmt::format("the tap {}/{} is not installed", user, repo));
  return std::nullopt;
}

bool names_missing_formula(const CommandOutput& out) {
  std::string text = trimmed(out.stdout_text) + "\n" + trimmed(out.stderr_text);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kNotInstalledMarks.begin(), kNotInstalledMarks.end(),
                     [&](std::string_view mark) { return text.find(mark) != std::string::npos; });
}

// The outcome of a finished tool: its trimmed stdout (or `done`) on success, its trimmed stderr
// (or `exited` followed by the status) on failure.
PatchOutcome finished_outcome(const CommandOutput& out, std::string_view done, std::string_view exited) {
  if (out.status.success()) {
    std::string message = trimmed(out.stdout_text);
    return succeeded(message.empty() ? std::string(done) : std::move(message));
  }
  std::string message = trimmed(out.stderr_text);
  return failed(message.empty() ? fmt::format("{} {}", exited, out.status.describe()) : std::move(message));
}

asio::awaitable<PatchOutcome> install_macos_update(const PatchTarget& target, Clock::time_point deadline,
                                                   const PatchTimings& timings) {
  std::string program(patch_scan::kSoftwareUpdateProgram);
  std::vector<std::string> args{"--install", "--restart", target.name};
  ToolRun run = co_await run_tool(program, std::move(args), deadline, timings.stop);
  if (!run.output) co_return failed("Failed to launch softwareupdate: " + run.start_error());
  if (run.timed_out()) co_return failed(timed_out_message(false, timings));
  co_return finished_outcome(*run.output, "macOS update installed successfully", "softwareupdate exited with status");
}

asio::awaitable<PatchOutcome> install_homebrew_item(const PatchTarget& target, Clock::time_point deadline,
                                                    const PatchTimings& timings) {
  ToolRun upgrade = co_await brew_formula_command("upgrade", target.name, deadline, timings.stop);
  if (!upgrade.output) co_return failed("Failed to launch brew: " + upgrade.start_error());
  if (upgrade.timed_out()) co_return failed(timed_out_message(false, timings));
  if (upgrade.output->status.success() || !names_missing_formula(*upgrade.output)) {
    co_return finished_outcome(*upgrade.output, "Homebrew formula updated successfully", "brew exited with status");
  }
  ToolRun install = co_await brew_formula_command("install", target.name, deadline, timings.stop);
  if (!install.output) co_return failed("Failed to launch brew install: " + install.start_error());
  if (install.timed_out()) co_return failed(timed_out_message(false, timings));
  co_return finished_outcome(*install.output, "Homebrew formula installed successfully",
                             "brew install exited with status");
}

// Sends one message; a closed queue drops it and the job goes on.
asio::awaitable<void> send(OutboundSender& tx, AgentMessage message) { (void)co_await tx.send(std::move(message)); }

asio::awaitable<void> send_patch_progress(OutboundSender& tx, const PatchJob& job, PatchInstallStep step,
                                         JobStatus status, std::string_view message, uint8_t percent) {
  AgentMessage progress = agent_msg::PatchInstallProgress{
      job.device_id, job.attempt_id, job.patch_id, step, status, std::string(message), percent, Envelope::now()};
  co_await send(tx, std::move(progress));
}

}  // namespace

PatchTimings patch_timings() {
  PatchTimings timings;
  if (auto limit = platform::patch_job_limit_override()) timings.limit = *limit;
  return timings;
}

PatchTarget parse_patch_id(std::string_view patch_id) {
  if (patch_id.starts_with(kHomebrewPrefix)) {
    std::string_view name = patch_id.substr(kHomebrewPrefix.size());
    if (name.starts_with(kHomebrewNamePrefix)) name.remove_prefix(kHomebrewNamePrefix.size());
    return {true, std::string(name)};
  }
  std::string_view label = text::trim_white_space(patch_id);
  if (label.starts_with(kLabelPrefix)) label = text::trim_white_space(label.substr(kLabelPrefix.size()));
  return {false, std::string(label)};
}

asio::awaitable<PatchOutcome> install_patch(std::string patch_id, PatchTimings timings) {
  const Clock::time_point deadline = Clock::now() + timings.limit;
  const PatchTarget target = parse_patch_id(patch_id);
  if (auto refused = refuse_unsafe_id(target, patch_id)) co_return *refused;
  if (!target.homebrew) co_return co_await install_macos_update(target, deadline, timings);
  co_return co_await install_homebrew_item(target, deadline, timings);
}

asio::awaitable<PatchOutcome> rollback_patch(std::string patch_id, PatchTimings timings) {
  const Clock::time_point deadline = Clock::now() + timings.limit;
  const PatchTarget target = parse_patch_id(patch_id);
  if (!target.homebrew) co_return PatchOutcome{std::string(kOsRollbackRefusal), "unsupported", false, false};
  if (auto refused = refuse_unsafe_id(target, patch_id)) co_return *refused;
  constexpr std::string_view label = "Homebrew";
  ToolRun run = co_await brew_formula_command("uninstall", target.name, deadline, timings.stop);
  if (!run.output) co_return failed(fmt::format("Failed to launch {}: {}", label, run.start_error()));
  if (run.timed_out()) co_return failed(timed_out_message(true, timings));
  const CommandOutput& out = *run.output;
  if (out.status.success()) {
    std::string message = trimmed(out.stdout_text);
    co_return succeeded(message.empty() ? fmt::format("{} package uninstalled successfully", label) : std::move(message));
  }
  std::string message = trimmed(out.stderr_text);
  if (message.empty()) {
    message = fmt::format("{} uninstall exited with status {}: {}", label, out.status.describe(), trimmed(out.stdout_text));
  }
  co_return failed(std::move(message));
}

asio::awaitable<void> patch_job_task(PatchJob job, OutboundSender tx, PatchTimings timings) {
  const std::string accepted = (job.uninstall ? "Uninstall request accepted for " : "Install request accepted for ") + job.title;
  co_await send_patch_progress(tx, job, PatchInstallStep::Accepted, JobStatus::Succeeded, accepted, 5);

  async::AsyncMutex::Guard held = co_await patch_lock().lock();
  if (job.uninstall) {
    co_await send_patch_progress(tx, job, PatchInstallStep::Installing, JobStatus::Running,
                                 "Removing the selected application", 40);
  } else {
    co_await send_patch_progress(tx, job, PatchInstallStep::Downloading, JobStatus::Running,
                                 "Searching for and downloading the update", 20);
  }
  PatchOutcome outcome;
  if (job.uninstall) {
    outcome = co_await rollback_patch(job.patch_id, timings);
  } else {
    outcome = co_await install_patch(job.patch_id, timings);
  }
  AgentMessage result = agent_msg::PatchInstallResult{job.device_id,   job.attempt_id,       job.patch_id,
                                                      outcome.success, outcome.outcome,      outcome.message,
                                                      outcome.reboot_required, Envelope::now()};
  co_await send(tx, std::move(result));
}

}  // namespace jorv::patch_install
