// Keep-awake: the flag, the caffeinate child in its slot, the immediate and the periodic pulses.

#include "agent/device/mouse_jiggler.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/child.h"
#include "platform/system_paths.h"

namespace jorv::jiggler {
namespace {

using log::kv;
constexpr std::string_view kThreadName = "jorv-mouse-jiggler";

struct KeepAwakeState {
  std::atomic<bool> enabled{false};
  std::mutex timing_mutex;
  std::condition_variable timing_changed;
  KeepAwakeTimings timings;          // under timing_mutex
  uint64_t timing_generation = 0;    // under timing_mutex; counts changes of `timings`
  std::mutex slot_mutex;
  std::optional<process::Child> slot;  // the running `caffeinate -i -m -d -u`
  std::once_flag thread_started;
};

// Never destroyed: the detached thread may still read it while the process exits.
KeepAwakeState& state() {
  static auto* s = new KeepAwakeState();
  return *s;
}

const std::vector<std::string> kInhibitArgs = {"-i", "-m", "-d", "-u"};
const std::vector<std::string> kPulseArgs = {"-u", "-t", "1"};

// Sleeps one whole pulse interval: a spurious wake-up goes back to sleep until the deadline, and a
// change of the interval starts the sleep over with the new one.
void sleep_one_interval(KeepAwakeState& s) {
  std::unique_lock lock(s.timing_mutex);
  for (;;) {
    const uint64_t generation = s.timing_generation;
    if (!s.timing_changed.wait_for(lock, s.timings.pulse_interval, [&] { return s.timing_generation != generation; })) {
      return;
    }
  }
}

std::chrono::seconds pulse_interval_secs(KeepAwakeState& s) {
  std::lock_guard lock(s.timing_mutex);
  return std::chrono::duration_cast<std::chrono::seconds>(s.timings.pulse_interval);
}

void mouse_jiggler_thread() {
  const std::string name(kThreadName.substr(0, 15));  // the kernel keeps 15 characters
  ::pthread_setname_np(::pthread_self(), name.c_str());
  KeepAwakeState& s = state();
  bool first_pulse_done = false;
  for (;;) {
    sleep_one_interval(s);
    if (!s.enabled.load(std::memory_order_acquire)) continue;
    auto pulsed = caffeinate_pulse();
    if (!pulsed) {
      log::warn(kDeviceTarget, "mouse jiggler pulse failed", {kv("error", pulsed.error().full())});
      continue;
    }
    if (!first_pulse_done) {
      const auto interval = pulse_interval_secs(s);
      log::info(kDeviceTarget, "mouse jiggler emitted its first keep-awake pulse",
                {kv("relative_x", 1), kv("return_relative_x", -1), kv("interval_secs", int64_t(interval.count()))});
      first_pulse_done = true;
    }
  }
}

void spawn_mouse_jiggler_thread() {
  std::call_once(state().thread_started, [] {
    try {
      std::thread(mouse_jiggler_thread).detach();
    } catch (const std::system_error& e) {
      log::error(kDeviceTarget, "spawn mouse jiggler thread", {kv("error", e.what())});
    }
  });
}

}  // namespace

void set_keep_awake_timings(KeepAwakeTimings timings) {
  KeepAwakeState& s = state();
  {
    std::lock_guard lock(s.timing_mutex);
    s.timings = timings;
    ++s.timing_generation;
  }
  s.timing_changed.notify_all();
}

Result<Unit> set_keep_awake_inhibitor(bool enable) {
  KeepAwakeState& s = state();
  std::lock_guard lock(s.slot_mutex);
  if (enable) {
    if (s.slot) {
      auto exited = s.slot->try_wait();
      if (!exited || !exited->has_value()) return Unit{};  // still running, or cannot tell: leave it
    }
    auto program = platform::machine_program(kCaffeinateProgram);
    if (!program) return fail(std::move(program.error()).context("start caffeinate"));
    auto child = process::spawn(*program, kInhibitArgs);
    if (!child) return fail(std::move(child.error()).context("start caffeinate"));
    s.slot = std::move(*child);
    return Unit{};
  }
  if (!s.slot) return Unit{};
  process::Child child = std::move(*s.slot);
  s.slot.reset();
  if (child.reaped()) return Unit{};
  // When the kill fails the child is no longer tracked; destroying the Child still reaps it.
  if (auto killed = child.kill(SIGKILL); !killed) return fail(std::move(killed.error()).context("stop caffeinate"));
  (void)child.wait();
  return Unit{};
}

Result<Unit> caffeinate_pulse() {
  auto program = platform::machine_program(kCaffeinateProgram);
  if (!program) return fail(std::move(program.error()).context("pulse caffeinate"));
  auto child = process::spawn(*program, kPulseArgs);
  if (!child) return fail(std::move(child.error()).context("pulse caffeinate"));
  auto status = child->wait();
  if (!status) return fail(std::move(status.error()).context("pulse caffeinate"));
  if (!status->success()) return fail("caffeinate activity pulse failed: {}", status->describe());
  return Unit{};
}

void set_mouse_jiggler_enabled(bool enabled) {
  state().enabled.store(enabled, std::memory_order_seq_cst);
  log::info(kDeviceTarget, "mouse jiggler state changed", {kv("enabled", enabled)});
  if (auto changed = set_keep_awake_inhibitor(enabled); !changed) {
    log::warn(kDeviceTarget, "could not update native keep-awake inhibitor; pointer pulses will still be attempted",
              {kv("error", changed.error().full()), kv("enabled", enabled)});
  }
  if (enabled) {
    if (auto pulsed = caffeinate_pulse(); !pulsed) {
      log::warn(kDeviceTarget, "initial mouse jiggler pulse failed", {kv("error", pulsed.error().full())});
    }
  }
  spawn_mouse_jiggler_thread();
}

std::optional<int> keep_awake_child_pid() {
  KeepAwakeState& s = state();
  std::lock_guard lock(s.slot_mutex);
  if (!s.slot) return std::nullopt;
  return s.slot->pid();
}

}  // namespace jorv::jiggler
