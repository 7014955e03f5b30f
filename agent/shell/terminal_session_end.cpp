/*
 * Copies the task handles out before clearing the map, since the entries holding them go with it,
 * and joins only after the block releases the map's lock.
 */
#include "agent/shell/terminal_session_end.h"

#include <vector>

#include "agent/async/spawn.h"
#include "agent/shell/terminal_session.h"

namespace jorv {

boost::asio::awaitable<void> close_terminals_at_session_end(TerminalMap& terminals,
                                                            std::chrono::steady_clock::duration limit) {
  std::vector<async::TaskHandle> ending;
  {
    auto map = co_await terminals.lock();
    for (auto& [id, terminal] : *map) ending.push_back(terminal->task);
    map->clear();
  }
  for (auto& task : ending) co_await task.join_for(limit);
}

}  // namespace jorv
