#pragma once
// Blocking work (a process run, an SSH login) waits on one process-wide thread
// pool, so the connection's event loop keeps serving pings, the stop watcher
// and tunnels meanwhile.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::process {

/// The shared pool. It is never destroyed, so a run still waiting at exit
/// cannot hold the process open.
boost::asio::thread_pool& blocking_pool();

/// Runs `work()` on the blocking pool and resumes the caller on its own
/// executor with the result, or with the exception that `work` threw.
/// Pass a named object (`offload(std::move(work))`), not a lambda written in
/// the call: g++ 12 destroys such a temporary twice inside a co_await.
template <class Work>
auto offload(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  namespace asio = boost::asio;
  // The caller's executor, counted as busy until the caller is resumed, so
  // that its event loop does not run out of work meanwhile.
  auto caller = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  std::optional<Result> result;
  std::exception_ptr failure;
  // The pool thread that ran the work hands the caller straight back to its
  // executor: one wake-up each way, and no pool thread woken in between.
  // Named, not a temporary inside the co_await: see above.
  auto start = [&](auto resume) {
    asio::post(blocking_pool(), [&, caller, resume = std::move(resume)]() mutable {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(caller, std::move(resume));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(start), asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace norvane::process
