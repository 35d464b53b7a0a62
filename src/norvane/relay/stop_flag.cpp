#include "norvane/relay/stop_flag.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::relay {

void StopFlag::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void StopFlag::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool StopFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopFlag::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

boost::asio::awaitable<void> wait_until_set(const StopFlag& flag, std::chrono::milliseconds poll) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flag.is_set()) {
    timer.expires_after(poll);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the other side of the race won
  }
}

}  // namespace norvane::relay
