// The process-wide media timings.

#include "agent/media/media_timings.h"

#include <mutex>

namespace jorv::media {
namespace {

// Keeps one process-wide set of waits behind a mutex; readers get a whole copy, never a
// half-written one.
std::mutex g_mutex;
MediaTimings g_timings;

}  // namespace

MediaTimings media_timings() {
  std::lock_guard lock(g_mutex);
  return g_timings;
}

void set_media_timings(const MediaTimings& timings) {
  std::lock_guard lock(g_mutex);
  g_timings = timings;
}

}  // namespace jorv::media
