// Heap settings for a daemon that idles long between large transfers.

#include "agent/base/heap.h"

#include <malloc.h>

namespace jorv::heap {

namespace {

// Blocks from this size on are mapped on their own and unmapped when freed: a download's payload,
// an update's buffers, a legacy result's text. Below it they come from the arenas.
constexpr int kMapFrom = 256 * 1024;
// Free room at the top of an arena beyond this goes back to the system at once.
constexpr int kTrimAbove = 1024 * 1024;
// Threads share these few arenas instead of one each: fewer places for freed blocks to sit.
constexpr int kFewArenas = 4;

}  // namespace

void tune_heap_for_long_idle(Arenas arenas) {
  ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
  ::mallopt(M_ARENA_MAX, arenas == Arenas::one ? 1 : kFewArenas);
}

void return_free_heap() { ::malloc_trim(0); }

}  // namespace jorv::heap
