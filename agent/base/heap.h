#pragma once

// The C library's heap for the long-lived roles (the daemon, the remote helper), which idle for
// hours between bursts of large transfers: freed memory goes back to the system instead of staying
// in the heap's arenas as resident pages nobody uses.
//
// `tune_heap_for_long_idle` once at start-up, before the pool starts threads; `return_free_heap`
// after a large transfer, on a thread that may block for a few milliseconds (the pool).

namespace jorv::heap {

// How many arenas the role's threads share.
enum class Arenas {
  // The daemon: its I/O thread and pool allocate a little at a time, and only the main arena gives
  // every free page back when trimmed (a thread's arena keeps the free room at its top, up to the
  // trim threshold, whatever is trimmed), so all its threads share that one.
  one,
  // The remote helper: its capture and encode threads allocate at frame rate at the same time.
  few,
};

// Fixed thresholds: left to itself the heap raises them after each large block it frees, until
// tens of megabytes of freed blocks are kept for reuse in every arena. Also caps the arenas.
void tune_heap_for_long_idle(Arenas arenas);

// Hands the free pages of every arena back to the system.
void return_free_heap();

}  // namespace jorv::heap
