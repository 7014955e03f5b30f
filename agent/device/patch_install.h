#pragma once

// Installing and removing one pending update named by the patch scan's id: a macOS update through
// `softwareupdate`, a Homebrew item through `brew` (run as the account that can change it, see
// collect/homebrew.h). A job reports two progress messages and exactly one result; only one job in
// the whole agent changes the system at a time (a fair, first-come process-wide lock). An id that
// could make a tool do more than install or remove the one item it names (an option, a control
// character, a Homebrew name that brew would read as a tap to fetch or a file to load) is refused
// with a result naming it ("refusing patch id {id}: ..."), and no tool runs.
//
// Threading: `patch_job_task` is a detached task on the agent's runtime. Neither waiting for the
// lock nor waiting for a tool holds a thread: the tools are awaited through their exit descriptor
// and pipes. A tool that outlives the job's limit is stopped with its whole process group and
// reaped before the result goes out and the lock is released, so two system-changing tools never
// overlap.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/async/outbound_sender.h"
#include "agent/process/async_runner.h"

namespace jorv::patch_install {

inline constexpr std::string_view kHomebrewPrefix = "3pp:";
inline constexpr std::string_view kHomebrewNamePrefix = "homebrew.";

// How long a job's install or removal may take, and how its tool is stopped after that; tests and
// the stand-in (platform/job_limits.h) shrink them.
struct PatchTimings {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(1800);
  process::StopTimings stop;
};

// The timings in force: the defaults, with the platform's override of the limit when it has one.
PatchTimings patch_timings();

struct PatchJob {
  std::string attempt_id;
  std::string device_id;
  std::string patch_id;
  std::string title;
  std::vector<std::string> kb_article_ids;  // accepted for the wire's sake; macOS has no use for them
  bool uninstall = false;
};

struct PatchOutcome {
  std::string message;
  std::string outcome;  // "succeeded", "failed" or "unsupported"
  bool success = false;
  bool reboot_required = false;  // never set on macOS
  bool operator==(const PatchOutcome&) const = default;
};

// What a patch id names: a Homebrew item ("3pp:jq", "3pp:homebrew.jq": jq) or a macOS update label.
struct PatchTarget {
  bool homebrew = false;
  std::string name;  // the Homebrew name, or the label softwareupdate takes
};
// A label from a scan made before the scan stripped "Label:" ("Label: Safari 18.1") is passed as
// its name ("Safari 18.1").
PatchTarget parse_patch_id(std::string_view patch_id);

// Accepted, waits for the lock, works, sends the result, releases the lock. A closed queue drops a
// message and the job goes on.
boost::asio::awaitable<void> patch_job_task(PatchJob job, OutboundSender tx, PatchTimings timings = patch_timings());

// One install or removal; every tool it starts together stays within `timings.limit`, after which
// the running tool is stopped and the outcome is the time-out ("Patch install timed out after
// {}s", "Patch uninstall ..."). Run them only while holding the lock (patch_job_task does).
boost::asio::awaitable<PatchOutcome> install_patch(std::string patch_id, PatchTimings timings = patch_timings());
boost::asio::awaitable<PatchOutcome> rollback_patch(std::string patch_id, PatchTimings timings = patch_timings());

}  // namespace jorv::patch_install
