// The session registry's maps are kept to the thread that made them, the session's I/O thread.

#include "agent/connection/session_registry.h"

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/agent/support/run_io.h"

namespace jorv {
namespace {

namespace asio = boost::asio;

// Takes and releases one map's lock on the calling thread.
using MapLock = std::function<void(const SessionRegistry&)>;

template <class Map>
MapLock lock_of(std::shared_ptr<Map> SessionRegistry::*map) {
  return [map](const SessionRegistry& registry) {
    asio::io_context io;
    testing::run_io(io, [](std::shared_ptr<Map> m) -> asio::awaitable<void> {
      auto access = co_await m->lock();
    }(registry.*map));
  };
}

std::vector<std::pair<std::string, MapLock>> registry_map_locks() {
  return {{"helpers", lock_of(&SessionRegistry::helpers)},
          {"pending_closes", lock_of(&SessionRegistry::pending_closes)},
          {"pending_ice", lock_of(&SessionRegistry::pending_ice)},
          {"terminals", lock_of(&SessionRegistry::terminals)},
          {"uploads", lock_of(&SessionRegistry::uploads)}};
}

TEST(SessionRegistry, EveryMapLocksOnTheThreadThatMadeIt) {
  const SessionRegistry registry = make_session_registry(false);
  for (const auto& [name, lock] : registry_map_locks()) {
    SCOPED_TRACE(name);
    lock(registry);
  }
}

// A lock taken on another thread could be held where waiting is allowed while the session's
// handler waits behind it; debug builds stop the first such lock.
TEST(SessionRegistryDeathTest, AMapLockedOffItsThreadIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is made in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, lock] : registry_map_locks()) {
    EXPECT_DEATH(
        {
          const SessionRegistry registry = make_session_registry(false);
          std::thread other([&registry, &lock = lock] { lock(registry); });
          other.join();
        },
        "kept to one thread is locked on another")
        << name;
  }
#endif
}

}  // namespace
}  // namespace jorv
