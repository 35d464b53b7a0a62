/*
 * Runs a loopback TCP server on its own io_context thread. An accept coroutine counts each
 * connection and spawns a detached serve coroutine that echoes, closes at once, or first waits on
 * a timer until release(). The counters live in a shared_ptr'd Shared, which keeps them alive for
 * detached coroutines, while its mutex and condition variable let test threads wait on them.
 * release() posts to the loop, so is_released and the timer are touched only on that thread.
 */
#include "support/tcp_service.h"

#include <array>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace norvane::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

}  // namespace

struct TcpService::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  int accepted = 0;
  int ended = 0;
  bool is_released = false;                 // event-loop thread only
  asio::steady_timer* released = nullptr;   // cancelled on release()

  // The count rises under the lock and waiters are notified after it is dropped, so every waiter
  // rechecks its predicate.
  void count(int& counter) {
    {
      std::lock_guard lock(mutex);
      ++counter;
    }
    changed.notify_all();
  }
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<TcpService::Shared> shared, tcp::socket socket,
                            TcpService::Behaviour behaviour) {
  // The timer expires at time_point::max, so the wait ends only when release() cancels it. A
  // connection accepted after the release finds is_released set and does not wait.
  if (behaviour == TcpService::Behaviour::HoldUnread) {
    while (!shared->is_released) co_await shared->released->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (behaviour != TcpService::Behaviour::CloseAtOnce) {
    std::array<char, 65536> buffer;
    for (;;) {
      // as_tuple turns errors into values: end of stream or a reset by the peer ends the loop
      // instead of throwing out of the coroutine.
      auto [read_ec, size] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (read_ec) break;
      auto [write_ec, written] =
          co_await asio::async_write(socket, asio::buffer(buffer, size), asio::as_tuple(asio::use_awaitable));
      if (write_ec) break;
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  // ended is counted only after the socket is closed.
  shared->count(shared->ended);
}

}  // namespace

TcpService::TcpService(Behaviour behaviour)
    : released_(io_, asio::steady_timer::time_point::max()),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      shared_(std::make_shared<Shared>()) {
  shared_->released = &released_;
  // Port 0 let the system pick a free port; it is read back after binding.
  port_ = acceptor_.local_endpoint().port();
  auto accept = [](std::shared_ptr<Shared> shared, tcp::acceptor& acceptor, Behaviour behaviour) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      shared->count(shared->accepted);
      asio::co_spawn(acceptor.get_executor(), serve(shared, std::move(socket), behaviour), asio::detached);
    }
  };
  asio::co_spawn(io_, accept(shared_, acceptor_, behaviour), asio::detached);
  // Started last, with the accept coroutine already queued, so run() has work and does not return
  // at once.
  thread_ = std::thread([this] { io_.run(); });
}

TcpService::~TcpService() {
  // stop() makes run() return even while the accept is pending, so join() does not block.
  io_.stop();
  thread_.join();
}

bool TcpService::wait_accepted(int count, Millis timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->accepted >= count; });
}

bool TcpService::wait_ended(int count, Millis timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->ended >= count; });
}

int TcpService::accepted() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->accepted;
}

int TcpService::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->ended;
}

void TcpService::release() {
  asio::post(io_, [shared = shared_] {
    shared->is_released = true;
    shared->released->cancel();
  });
}

SilentListener::SilentListener() {
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  listener_.open(loopback.protocol());
  listener_.bind(loopback);
  // Nothing ever accepts, so the filler's connection stays queued and holds the one place.
  listener_.listen(0);
  filler_.connect(listener_.local_endpoint());
}

}  // namespace norvane::testing
