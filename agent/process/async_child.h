#pragma once

// The asynchronous side of the child layer, for tasks on the agent's Asio runtime: waiting for a
// child's exit without holding a thread (the event loop watches a descriptor that
// platform/child_exit.h makes readable on exit), a child's pipes as Asio descriptors, and the
// exit watcher that reaps detached children when they end. Children are still reaped only by
// their own pid; SIGCHLD is neither handled nor ignored. Nothing here blocks the thread: a child
// that has ended but cannot be reaped yet (another process traces it and holds its end) is tried
// again on a timer.
//
// Threading: each awaitable runs on the awaiting task's executor and honours the task's
// cancellation like any Asio operation: it throws boost::system::system_error with
// operation_aborted. A Child passed by reference stays owned by the caller, must outlive the wait
// and must not be used by anyone else meanwhile.

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "agent/process/child.h"
#include "shared/error.h"

namespace jorv::process {

// A child's exit as an event to await, as often as needed (at once once it has ended); reaps
// nothing. Open it while the child is unreaped; it stays valid after the Child is reaped.
class ExitWatch {
 public:
  static Result<ExitWatch> open(const boost::asio::any_io_executor& ex, const Child& child);
  boost::asio::awaitable<void> ended();

 private:
  explicit ExitWatch(boost::asio::posix::stream_descriptor exit) : exit_(std::move(exit)) {}
  boost::asio::posix::stream_descriptor exit_;
};

// Waits until `child` has ended, then reaps it and returns how it ended (at once when it was
// reaped already). Cancelled, it leaves the child running and unreaped: the owner may wait again,
// and a Child still kills an unwaited child when destroyed.
boost::asio::awaitable<Result<ExitStatus>> async_wait_exit(Child& child);

// Waits until `child` has ended but leaves it unreaped, so its pid, which is also its process group
// id, cannot be reused while the caller still signals what is left of its group; `async_reap`
// then reaps it.
boost::asio::awaitable<Result<Unit>> async_wait_ended(Child& child);

// Reaps `child`, which has ended (or is about to), and returns how it ended. A child traced by
// another process is reapable only once its tracer lets go: until then this retries, up to once a
// second, for as long as it takes. Cancelled, it leaves the child unreaped.
boost::asio::awaitable<Result<ExitStatus>> async_reap(Child& child);

// Moves a pipe end out of `pipe` (one of a Child's standard streams) into an Asio descriptor on
// `ex`, which closes it when destroyed.
boost::asio::posix::stream_descriptor take_pipe(const boost::asio::any_io_executor& ex, Fd& pipe);

// Reads `pipe` until its end (or a read error), appending what arrives to `sink` as keep_output
// keeps it (command_runner.h): at most `keep_limit` bytes, the rest read and dropped.
boost::asio::awaitable<void> read_to_end(boost::asio::posix::stream_descriptor& pipe, std::string& sink,
                                         std::size_t keep_limit = kOutputKeepLimit);

// Writes `bytes` to `pipe`, then closes it. Stops early when the reader has gone (EPIPE, never
// SIGPIPE) or writing fails, and returns that error ("Broken pipe (os error 32)").
boost::asio::awaitable<Result<Unit>> write_and_close(boost::asio::posix::stream_descriptor& pipe,
                                                     std::string_view bytes);

// Takes over `child` and reaps it when it ends, without killing it and without holding a thread:
// for detached children (a session of their own, null streams) that outlive the task that started
// them. The watch runs on `ex`; if that stops first, the child keeps running. On error (its exit
// cannot be watched) the child keeps running unwatched, a zombie once it ends.
Result<Unit> reap_when_ended(const boost::asio::any_io_executor& ex, Child child);

}  // namespace jorv::process
