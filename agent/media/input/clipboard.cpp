// pbcopy and pbpaste through the time-limited runner.

#include "agent/media/input/clipboard.h"

#include <limits>

#include <fmt/format.h>

#include "agent/media/media_timings.h"
#include "agent/process/async_runner.h"
#include "shared/wire/utf8.h"

namespace jorv::media {
namespace {

// Each tool is killed with its group the moment its time is up, and nothing of it is waited for.
process::AsyncRunOptions tool_options() {
  process::AsyncRunOptions options;
  options.time_limit = media_timings().clipboard_tool_limit;
  options.stop.term_grace = {};
  options.stop.drain_grace = {};
  return options;
}

std::string overrun() {
  return fmt::format("did not finish within {} ms; killed", media_timings().clipboard_tool_limit.count());
}

// The runner's failure without its "spawning {tool}: " or "waiting for {tool}: ".
std::string cause_of(const Error& error) {
  const std::string text = error.full();
  const auto colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

}  // namespace

Result<Unit> clipboard_set(std::string_view text) {
  auto options = tool_options();
  options.run.stdin_text = std::string(text);
  // A tool that stopped reading is not waited for; it is ended like one that overran.
  options.stop_when_input_refused = true;
  auto run = process::run_output_blocking("pbcopy", {}, std::move(options));
  if (!run) {
    if (run.error().full().starts_with("spawning ")) return fail(std::move(run.error()));
    return fail("waiting on pbcopy: {}", cause_of(run.error()));
  }
  if (run->input_error) return fail("writing to pbcopy: {}", run->timed_out ? overrun() : *run->input_error);
  if (run->timed_out) return fail("waiting on pbcopy: {}", overrun());
  if (!run->status.success()) return fail("pbcopy exited with {}", run->status.describe());
  return Unit{};
}

Result<std::optional<std::string>> clipboard_get() {
  auto options = tool_options();
  // The clipboard is handed over whole, however large.
  options.keep_limit = std::numeric_limits<std::size_t>::max();
  auto run = process::run_output_blocking("pbpaste", {}, std::move(options));
  if (!run) return fail("running pbpaste: {}", cause_of(run.error()));
  if (run->timed_out) return fail("running pbpaste: {}", overrun());
  if (!run->status.success()) return std::optional<std::string>{};
  return std::optional<std::string>{wire::utf8_lossy(run->stdout_text)};
}

}  // namespace jorv::media
