#pragma once

// Downloads started side by side on one pool with `file_download_task`, their messages read from
// a bounded outbound queue and sorted by transfer id: what each told the server, its chunks'
// bytes decoded in order.
//
// Created, driven and destroyed on the test's thread.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/bounded_queue.h"
#include "agent/files/download.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/run_io.h"

namespace jorv::testing {

// What one download told the server.
struct DownloadSeen {
  bool started = false;
  uint64_t total = 0;
  std::size_t chunks = 0;
  std::string bytes;  // the chunks' data, in the order they came
  bool in_order = true;  // every chunk's `seq` was the next one
  std::optional<agent_msg::FileDownloadEnd> end;
  std::optional<agent_msg::FileDownloadResult> result;
  bool finished = false;  // its `file_download_result` came
};

struct DownloadBench {
  boost::asio::io_context io;
  async::BlockingPool pool;
  OutboundSender outbound;
  OutboundReceiver received;
  std::map<std::string, DownloadSeen> seen;

  // `queue`: the outbound queue's room in messages; a download waits for room once it is full.
  explicit DownloadBench(std::size_t queue = 256) {
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(queue);
    outbound = std::move(tx);
    received = std::move(rx);
  }
  ~DownloadBench() { pool.join(); }

  void start(const std::string& id, const std::string& path, files::DownloadTimings timings = {},
             bool as_archive = false) {
    boost::asio::co_spawn(io, files::file_download_task(pool.get_executor(), "dev-1", "s", id, path, as_archive,
                                                        outbound, timings),
                          boost::asio::detached);
  }
  // Reads messages until `done` holds for what the download `id` sent.
  const DownloadSeen& until(const std::string& id, const std::function<bool(const DownloadSeen&)>& done) {
    run_io(io, [&]() -> boost::asio::awaitable<void> {
      while (!done(seen[id])) {
        auto next = co_await received.receive();
        if (!next) co_return;
        std::visit([&](auto& m) { note(m); }, *next);
      }
    }());
    return seen[id];
  }
  // Reads messages until the download `id` has sent its result.
  const DownloadSeen& finished(const std::string& id) {
    return until(id, [](const DownloadSeen& s) { return s.finished; });
  }

 private:
  void note(const agent_msg::FileDownloadStart& m) {
    seen[m.transfer_id].started = true;
    seen[m.transfer_id].total = m.total_bytes;
  }
  void note(const agent_msg::FileDownloadChunk& m) {
    auto& s = seen[m.transfer_id];
    s.in_order = s.in_order && m.seq == s.chunks;
    ++s.chunks;
    auto bytes = wire::base64_decode(m.data_base64);
    if (bytes) s.bytes.append(bytes->begin(), bytes->end());
    else s.in_order = false;
  }
  void note(const agent_msg::FileDownloadEnd& m) { seen[m.transfer_id].end = m; }
  void note(const agent_msg::FileDownloadResult& m) {
    seen[*m.transfer_id].result = m;
    seen[*m.transfer_id].finished = true;
  }
  template <class Other>
  void note(const Other&) {}
};

}  // namespace jorv::testing
