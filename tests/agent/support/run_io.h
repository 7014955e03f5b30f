#pragma once

// Runs a coroutine to its end on a fresh io_context driven by the calling thread, with a generous
// limit so a hung test fails instead of hanging. Rethrows what the coroutine threw.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace jorv::testing {

// Two minutes: a sanitizer build on a loaded machine is slow, and only a hung test waits this long.
inline constexpr auto kTestLimit = std::chrono::seconds(120);

// Runs whatever is ready now, also after an earlier run ran out of work.
inline void pump(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

template <class T>
T run_io(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::steady_clock::duration limit = kTestLimit) {
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
      io.stop();
    });
    io.restart();
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("test task did not finish in time");
  } else {
    std::optional<T> out;
    // Through a void task, so T needs no default constructor.
    boost::asio::co_spawn(
        io,
        [&out, t = std::move(task)]() mutable -> boost::asio::awaitable<void> { out.emplace(co_await std::move(t)); },
        [&](std::exception_ptr e) {
          error = e;
          done = true;
          io.stop();
        });
    io.restart();
    io.run_for(limit);
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("test task did not finish in time");
    return std::move(*out);
  }
}

}  // namespace jorv::testing
