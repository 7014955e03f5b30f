#pragma once

// Awaiting blocking work on the pool: `co_await run_blocking(executor, fn)` runs `fn` on the
// executor (a lane of the BlockingPool) and resumes the task on its own executor with fn's result
// (or rethrows what fn threw), so the I/O thread keeps serving every other task meanwhile.
//
// A blocking call cannot be interrupted from outside, and `fn` may refer to the awaiting task's
// locals, so the wait ends only when `fn` has returned, also when the task is cancelled meanwhile.
// A `fn` that takes a std::stop_token is asked to stop when the task is cancelled, and the wait
// then ends with operation_aborted as soon as it has returned; any other `fn` runs to its end and
// the task sees its cancellation at its next wait.

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace jorv::async {

namespace detail {

template <class Fn>
inline constexpr bool kStoppable = std::is_invocable_v<Fn&, std::stop_token>;

template <class Fn>
using blocking_result_t =
    typename std::conditional_t<kStoppable<Fn>, std::invoke_result<Fn&, std::stop_token>, std::invoke_result<Fn&>>::type;

// What travels back to the task: the result, or nothing for void work.
template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class Fn>
Stored<blocking_result_t<Fn>> call_blocking(Fn& fn, std::stop_token stop) {
  if constexpr (kStoppable<Fn>) {
    if constexpr (std::is_void_v<blocking_result_t<Fn>>) {
      fn(std::move(stop));
      return {};
    } else {
      return fn(std::move(stop));
    }
  } else if constexpr (std::is_void_v<blocking_result_t<Fn>>) {
    fn();
    return {};
  } else {
    return fn();
  }
}

}  // namespace detail

template <class Executor, class Fn>
auto run_blocking(Executor pool, Fn fn) -> boost::asio::awaitable<detail::blocking_result_t<Fn>> {
  namespace asio = boost::asio;
  using R = detail::blocking_result_t<Fn>;
  using S = detail::Stored<R>;
  auto init = [pool](auto handler, Fn f) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::shared_ptr<std::stop_source> stop;
    if constexpr (detail::kStoppable<Fn>) {
      stop = std::make_shared<std::stop_source>();
      if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->request_stop(); });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [h = std::move(handler), f = std::optional<Fn>(std::move(f)), work = std::move(work), stop,
                      slot]() mutable {
      std::exception_ptr error;
      std::optional<S> result;
      try {
        result.emplace(detail::call_blocking(*f, stop ? stop->get_token() : std::stop_token()));
      } catch (...) {
        error = std::current_exception();
      }
      // The job's captures go before the task resumes: the task may free what they point at.
      f.reset();
      // Nothing that counts as work on the task's context may outlive this job on the pool thread:
      // once the task resumes, its context may end. The guard travels with the completion, and the
      // executor kept here does not count as work.
      auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
      asio::post(ex, [h = std::move(h), work = std::move(work), error, r = std::move(result), stop, slot]() mutable {
        // Cleared on the task's thread, where cancellation is emitted, before the task resumes.
        if (slot.is_connected()) slot.clear();
        if (stop && stop->stop_requested()) {
          error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
          r.reset();
        }
        std::move(h)(error, std::move(r));
      });
    });
  };
  auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<S>)>(
      init, asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace jorv::async
