#pragma once

// Awaiting blocking work on the pool: `co_await run_blocking(pool, fn)` runs `fn` on a pool thread
// and resumes the task on its own executor with fn's result (or rethrows what fn threw), so the I/O
// thread keeps serving every other task meanwhile.
//
// A blocking call cannot be interrupted, and `fn` may refer to the awaiting task's locals, so the
// wait ends only when `fn` has returned, also when the task is cancelled meanwhile; the task then
// sees its cancellation at its next wait.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace jorv::async {

template <class PoolExecutor, class Fn>
auto run_blocking(PoolExecutor pool, Fn fn) -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [pool](auto handler, Fn f) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
              f();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(h), error]() mutable { std::move(h)(error); });
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    auto out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, std::optional<R>)>(
        [pool](auto handler, Fn f) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<R> result;
            try {
              result.emplace(f());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(h), error, r = std::move(result)]() mutable {
              std::move(h)(error, std::move(r));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
    co_return std::move(*out);
  }
}

}  // namespace jorv::async
