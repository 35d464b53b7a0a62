// The WebSocket client against a server written here that stalls on cue: it
// sends part of a frame and then reads and sends nothing more, as a peer
// behind a link that went dead does.
#include "norvane/relay/websocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

namespace norvane::relay {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

/// Accepts one WebSocket, then writes the header of a 1 KiB binary frame and
/// 10 bytes of it: the client's read waits for the rest with a message on its
/// way in, and its pings and close frame go unanswered. The connection stays
/// up for as long as `held` lives.
asio::awaitable<void> stall_after_part_of_a_frame(tcp::acceptor& acceptor,
                                                  std::optional<websocket::stream<tcp::socket>>& held) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  held.emplace(std::move(socket));
  co_await held->async_accept(asio::use_awaitable);
  const unsigned char part[] = {0x82, 126, 0x04, 0x00, 'p', 'a', 'r', 't', 'i', 'a', 'l', 'l', 'y', '!'};
  co_await asio::async_write(held->next_layer(), asio::buffer(part), asio::use_awaitable);
}

TEST(WebSocketClient, CloseAbandonedByATimeLimitLeavesNoTaskWaiting) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<websocket::stream<tcp::socket>> server;
  asio::co_spawn(io, stall_after_part_of_a_frame(acceptor, server), asio::detached);

  // The keep-alive pings every 50 ms from 1 s on, while the message stays
  // on its way in; Beast's own limits (2 s without a byte, 2 s for the
  // closing handshake) come later than the caller's.
  WebSocketOptions options;
  options.ping_interval = 1s;
  options.ping_wait = 50ms;
  options.close_wait = 2s;
  auto client = std::make_shared<WebSocketClient>(io.get_executor());
  bool read_ended = false;
  bool abandoned = false;
  // Named lambdas: a coroutine keeps a reference to its lambda, not a copy.
  auto read = [&]() -> asio::awaitable<void> {
    co_await client->read();
    read_ended = true;
  };
  auto scenario = [&]() -> asio::awaitable<void> {
    co_await client->connect("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x", options);
    asio::co_spawn(io, read(), asio::detached);
    asio::steady_timer pause(io, 1100ms);
    co_await pause.async_wait(asio::use_awaitable);
    // A caller that allows the closing handshake half a second, then drops
    // the connection, as a tunnel's close does.
    asio::steady_timer limit(io, 500ms);
    auto first = co_await (client->close(websocket::close_code::normal) || limit.async_wait(asio::use_awaitable));
    abandoned = first.index() == 1;
    client->abort();
  };
  asio::co_spawn(io, scenario(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });

  io.run_for(10s);
  EXPECT_TRUE(abandoned) << "the closing handshake ended before the limit: the case was not reached";
  EXPECT_TRUE(read_ended);
  EXPECT_TRUE(io.stopped()) << "a task of the dropped connection still waits";
}

}  // namespace
}  // namespace norvane::relay
