// Children on the event loop: exit waits on the platform's exit descriptor, pipes as Asio
// descriptors, and the watcher that reaps detached children.

#include "agent/process/async_child.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/process/command_runner.h"
#include "platform/child_exit.h"

namespace jorv::process {

// Lets the exit watcher take over a child without the Child's destructor killing it.
struct ExitWatcherAccess {
  static pid_t release(Child& child) {
    child.stdin_.reset();
    child.stdout_.reset();
    child.stderr_.reset();
    return std::exchange(child.pid_, -1);
  }
};

namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The pause before the next attempt to reap a child that has ended but is not reapable yet: while
// another process traces it, its end is reported to that tracer alone, and to us only once the
// tracer lets go, which may take as long as the tracer likes. Retried, never waited for, so nothing
// blocks meanwhile.
class ReapRetry {
 public:
  explicit ReapRetry(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<void> pause() {
    timer_.expires_after(delay_);
    co_await timer_.async_wait(asio::use_awaitable);
    delay_ = std::min(delay_ * 2, kLongestPause);
  }

 private:
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  asio::steady_timer timer_;
  std::chrono::milliseconds delay_{20};
};

// Should the runtime stop first, the frame is destroyed at its wait: the child outlives the agent
// and the system reaps it. A child that has ended under another process's ptrace is not ours to
// reap until its tracer has waited for it or let go: it is tried again now and then, never waited
// for on the event loop.
asio::awaitable<void> watch_and_reap(pid_t pid, ExitWatch exit) {
  co_await exit.ended();
  ReapRetry retry(co_await asio::this_coro::executor);
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0 || (reaped < 0 && errno == EINTR)) {
      co_await retry.pause();
      continue;
    }
    co_return;  // reaped, or not ours to reap (nothing more can be done)
  }
}

}  // namespace

Result<ExitWatch> ExitWatch::open(const asio::any_io_executor& ex, const Child& child) {
  if (child.pid() <= 0) return fail("watching a child that was never started");
  if (child.reaped()) return fail("watching process {}, which was reaped already", child.pid());
  auto fd = platform::open_child_exit_descriptor(child.pid());
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("watching process {} for its exit", child.pid())));
  return ExitWatch(stream_descriptor(ex, *fd));
}

asio::awaitable<void> ExitWatch::ended() {
  // Readable from the exit on. Any error (only a closed descriptor could give one) throws: the
  // exit is then unknown, and reaping would block.
  co_await exit_.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
}

asio::awaitable<Result<Unit>> async_wait_ended(Child& child) {
  if (child.reaped()) co_return Unit{};
  auto watch = ExitWatch::open(co_await asio::this_coro::executor, child);
  if (!watch) co_return fail(std::move(watch.error()));
  co_await watch->ended();
  co_return Unit{};
}

asio::awaitable<Result<ExitStatus>> async_reap(Child& child) {
  ReapRetry retry(co_await asio::this_coro::executor);
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return fail(std::move(status.error()));
    if (*status) co_return **status;
    co_await retry.pause();
  }
}

asio::awaitable<Result<ExitStatus>> async_wait_exit(Child& child) {
  auto ended = co_await async_wait_ended(child);
  if (!ended) co_return fail(std::move(ended.error()));
  co_return co_await async_reap(child);
}

stream_descriptor take_pipe(const asio::any_io_executor& ex, Fd& pipe) { return stream_descriptor(ex, pipe.release()); }

asio::awaitable<void> read_to_end(stream_descriptor& pipe, std::string& sink, std::size_t keep_limit) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), kTuple);
    keep_output(sink, std::string_view(buf.data(), n), keep_limit);
    throw_if_cancelled(ec);
    if (ec) co_return;  // eof, or a read error that ends the stream alike
  }
}

asio::awaitable<Result<Unit>> write_and_close(stream_descriptor& pipe, std::string_view bytes) {
  pipe.non_blocking(true);
  Result<Unit> outcome = Unit{};
  while (!bytes.empty()) {
    auto [ec] = co_await pipe.async_wait(stream_descriptor::wait_write, kTuple);
    throw_if_cancelled(ec);
    if (ec) {
      outcome = fail(Error(os_error_text(ec.value())));
      break;
    }
    const ssize_t written = write_without_sigpipe(pipe.native_handle(), bytes);
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      outcome = fail("failed to write whole buffer");
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      outcome = fail(Error(os_error_text(errno)));  // the child stopped reading (EPIPE)
      break;
    }
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  co_return outcome;
}

Result<Unit> reap_when_ended(const asio::any_io_executor& ex, Child child) {
  if (child.pid() <= 0 || child.reaped()) return Unit{};
  auto watch = ExitWatch::open(ex, child);
  const pid_t pid = ExitWatcherAccess::release(child);  // from here on nothing kills it
  if (!watch) return fail(std::move(watch.error()));
  asio::co_spawn(ex, watch_and_reap(pid, std::move(*watch)), asio::detached);
  return Unit{};
}

}  // namespace jorv::process
