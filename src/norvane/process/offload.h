#pragma once
// Blocking work (a process run, an SSH login) waits on one process-wide thread
// pool, so the connection's event loop keeps serving pings, the stop watcher
// and tunnels meanwhile.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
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
  // The task is a named local: g++ 12 destroys a lambda temporary that is
  // passed by value inside a co_await expression twice.
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); };
  co_return co_await boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
}

}  // namespace norvane::process
