#include "norvane/relay/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>

#include "norvane/build_config.h"
#include "norvane/relay/errors.h"
#include "norvane/text/large_text.h"

namespace norvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr std::size_t READ_RESERVE = 64 * 1024 + 64;
constexpr std::size_t WRITE_BUFFER = 64 * 1024;

template <class Socket>
asio::awaitable<void> upgrade(Socket& socket, const Endpoint& endpoint, const WebSocketOptions& options,
                              Clock::time_point handshake_deadline) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::max<Clock::duration>(handshake_deadline - Clock::now(), Clock::duration::zero());
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, std::string("norvane-connector/") + VERSION);
  }));
  socket.read_message_max(options.max_message);
  // A client masks what it sends through this buffer, one write call per
  // buffer: the default 4 KiB makes a large reply thousands of small writes.
  socket.write_buffer_bytes(WRITE_BUFFER);
  auto [ec] = co_await socket.async_handshake(endpoint.host_header, endpoint.target, asio::as_tuple(asio::use_awaitable));
  if (ec) throw connection_failure(ec);

  // From here the handshake limit bounds the closing handshake. The client's
  // own pings notice a frozen peer (see keep_alive); a peer from which no
  // byte at all arrives for two intervals is dropped as well, which also
  // covers a large message that stalls half-way. Beast times its idle limit
  // from the start of a read, which lasts as long as the relay sends nothing:
  // without its own pings (whose pongs count as bytes heard) an idle but
  // healthy connection would be dropped after two intervals.
  timeouts.handshake_timeout = options.close_wait;
  timeouts.idle_timeout = options.ping_interval * 2;
  timeouts.keep_alive_pings = true;
  socket.set_option(timeouts);
}

}  // namespace

/// The keep-alive's state, shared with its task, which may resume after the
/// client is gone; `ended` tells it so. Event-loop thread only.
struct WebSocketClient::KeepAlive {
  explicit KeepAlive(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::chrono::milliseconds interval;
  std::chrono::milliseconds wait;
  std::chrono::milliseconds close_wait;
  Clock::time_point last_heard = Clock::now();
  bool peer_closed = false;  // the peer's close frame came
  bool ended = false;
  bool timed_out = false;
};

WebSocketClient::WebSocketClient(asio::any_io_executor executor)
    : executor_(std::move(executor)), write_waiters_(executor_, Clock::time_point::max()) {}

WebSocketClient::~WebSocketClient() { stop_keep_alive(); }

template <class Action>
decltype(auto) WebSocketClient::visit(Action&& action) {
  if (auto* plain = std::get_if<PlainSocket>(&socket_)) return action(*plain);
  return action(std::get<TlsSocket>(socket_));
}

template <class Action>
decltype(auto) WebSocketClient::visit(Action&& action) const {
  if (const auto* plain = std::get_if<PlainSocket>(&socket_)) return action(*plain);
  return action(std::get<TlsSocket>(socket_));
}

void WebSocketClient::heard_from_peer() {
  if (keep_alive_) keep_alive_->last_heard = Clock::now();
}

bool WebSocketClient::message_arriving() const {
  return visit([](const auto& socket) { return !socket.is_message_done(); });
}

// After an interval without a message or control frame from the peer, a ping;
// when nothing comes back within the ping wait (and no large message is
// still on its way in), the connection is dropped: a frozen relay is noticed
// within the interval and the wait, not two intervals. Once the peer's close
// frame has come, the peer has the close wait to end the connection.
asio::awaitable<void> WebSocketClient::keep_alive(std::shared_ptr<KeepAlive> state, WebSocketClient* client) {
  const auto pause = [&](Clock::duration length) -> asio::awaitable<void> {
    state->timer.expires_after(length);
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  for (;;) {
    if (!state->peer_closed) co_await pause(state->last_heard + state->interval - Clock::now());
    if (state->ended) co_return;
    if (state->peer_closed) {
      co_await pause(state->close_wait);
      if (!state->ended) client->abort();
      co_return;
    }
    if (Clock::now() < state->last_heard + state->interval) continue;
    auto [ping_ec] = co_await client->visit([](auto& socket) {
      return socket.async_ping({}, asio::as_tuple(asio::use_awaitable));
    });
    if (state->ended || ping_ec) co_return;
    const auto sent = Clock::now();
    co_await pause(state->wait);
    if (state->ended) co_return;
    if (state->peer_closed) continue;
    if (state->last_heard < sent && !client->message_arriving()) {
      client->abort();
      state->timed_out = true;
      co_return;
    }
  }
}

asio::awaitable<void> WebSocketClient::connect(const std::string& url, const WebSocketOptions& options) {
  const Endpoint endpoint = parse_endpoint(url);
  const auto started = Clock::now();
  const auto handshake_deadline = started + options.handshake;
  asio::steady_timer step_limit(executor_, started + options.connect_step);

  // A failure comes back as a value: the || operator waits for the first
  // success, so a thrown failure would otherwise wait for the step limit.
  auto open_and_upgrade = [&]() -> asio::awaitable<std::exception_ptr> {
    try {
      OpenStream opened = co_await open_stream(endpoint, handshake_deadline);
      tls_context_ = std::move(opened.tls_context);
      if (auto* plain = std::get_if<PlainStream>(&opened.stream)) {
        co_await upgrade(socket_.emplace<PlainSocket>(std::move(*plain)), endpoint, options, handshake_deadline);
      } else {
        co_await upgrade(socket_.emplace<TlsSocket>(std::move(std::get<TlsStream>(opened.stream))), endpoint, options,
                         handshake_deadline);
      }
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  };
  auto outcome = co_await (open_and_upgrade() || step_limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) {
    if (auto failure = std::get<0>(outcome)) std::rethrow_exception(failure);
    keep_alive_ = std::make_shared<KeepAlive>(executor_);
    keep_alive_->interval = options.ping_interval;
    keep_alive_->wait = options.ping_wait;
    keep_alive_->close_wait = options.close_wait;
    visit([state = keep_alive_](auto& socket) {
      socket.control_callback([state](websocket::frame_type kind, beast::string_view) {
        state->last_heard = Clock::now();
        if (kind == websocket::frame_type::close) {
          state->peer_closed = true;
          state->timer.cancel();
        }
      });
    });
    asio::co_spawn(executor_, keep_alive(keep_alive_, this), asio::detached);
    co_return;
  }
  abort();
  throw ConnectionFailure("TimedOut", "connecting took longer than the connect limit");
}

asio::awaitable<void> WebSocketClient::lock_writes() {
  while (writing_) co_await write_waiters_.async_wait(asio::as_tuple(asio::use_awaitable));
  writing_ = true;
}

void WebSocketClient::unlock_writes() {
  writing_ = false;
  write_waiters_.cancel_one();
}

asio::awaitable<boost::system::error_code> WebSocketClient::send(std::string message, bool text) {
  co_return co_await send_message(asio::buffer(message), text);
}

asio::awaitable<boost::system::error_code> WebSocketClient::send_binary(std::span<const char> bytes) {
  return send_message(asio::buffer(bytes.data(), bytes.size()), false);
}

asio::awaitable<boost::system::error_code> WebSocketClient::send_message(asio::const_buffer message, bool text) {
  co_await lock_writes();
  boost::system::error_code result;
  if (is_open()) {
    result = co_await visit([&](auto& socket) -> asio::awaitable<boost::system::error_code> {
      socket.text(text);
      auto [ec, written] = co_await socket.async_write(message, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    });
  } else {
    result = websocket::error::closed;
  }
  unlock_writes();
  co_return result;
}

asio::awaitable<boost::system::error_code> WebSocketClient::send_json(const json::Json& message) {
  co_await lock_writes();
  boost::system::error_code result;
  if (is_open()) {
    result = co_await visit([&](auto& socket) -> asio::awaitable<boost::system::error_code> {
      socket.text(true);
      json::WireWriter writer(message);
      // Every part but the last goes out as a continued frame; the last one
      // (possibly empty) ends the message.
      std::string_view piece = writer.next();
      for (;;) {
        const bool last = writer.done();
        auto [ec, written] = co_await socket.async_write_some(last, asio::buffer(piece.data(), piece.size()),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec || last) co_return ec;
        piece = writer.next();
      }
    });
  } else {
    result = websocket::error::closed;
  }
  unlock_writes();
  co_return result;
}

asio::awaitable<std::tuple<boost::system::error_code, Frame>> WebSocketClient::read() {
  Frame frame;
  if (std::holds_alternative<std::monostate>(socket_)) co_return std::tuple{websocket::error::no_connection, frame};
  // The message goes straight into the frame's text. Before a frame's header
  // has been read the read is a typical frame's size; after it, the room is
  // what the frame header announced, so a message sent as one frame (as the
  // relay sends them) is held in one allocation of its own size, never grown.
  std::string& data = frame.data;
  std::size_t filled = 0;
  boost::system::error_code ec;
  co_await visit([&](auto& socket) -> asio::awaitable<void> {
    do {
      const std::size_t wanted = std::max<std::size_t>(socket.read_size_hint(READ_RESERVE), 1);
      if (data.size() - filled < wanted) text::resize_large(data, filled + wanted);
      auto [read_ec, size] = co_await socket.async_read_some(asio::buffer(data.data() + filled, data.size() - filled),
                                                             asio::as_tuple(asio::use_awaitable));
      filled += size;
      ec = read_ec;
    } while (!ec && !socket.is_message_done());
  });
  data.resize(filled);
  heard_from_peer();
  if (ec && keep_alive_ && keep_alive_->timed_out) ec = asio::error::timed_out;
  if (ec) {
    co_return std::tuple{ec, Frame{}};
  }
  frame.text = visit([](auto& socket) { return socket.got_text(); });
  co_return std::tuple{ec, std::move(frame)};
}

asio::awaitable<std::tuple<boost::system::error_code, bool>> WebSocketClient::read_into(beast::flat_buffer& buffer) {
  buffer.clear();
  if (std::holds_alternative<std::monostate>(socket_)) co_return std::tuple{websocket::error::no_connection, false};
  // Room for a typical frame up front: growing from nothing costs several
  // copies of every large frame.
  if (buffer.capacity() < READ_RESERVE) buffer.reserve(READ_RESERVE);
  auto [ec, size] = co_await visit([&](auto& socket) {
    return socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  });
  heard_from_peer();
  if (ec && keep_alive_ && keep_alive_->timed_out) ec = asio::error::timed_out;
  const bool text = !ec && visit([](auto& socket) { return socket.got_text(); });
  co_return std::tuple{ec, text};
}

asio::awaitable<void> WebSocketClient::close(websocket::close_code code) {
  co_await lock_writes();
  // The keep-alive ends before the closing handshake, which has its own
  // limit: a ping queued behind the close frame is never resumed when the
  // close is abandoned (a caller's time limit), and would hold the event
  // loop for ever.
  stop_keep_alive();
  if (is_open()) {
    co_await visit([&](auto& socket) { return socket.async_close(code, asio::as_tuple(asio::use_awaitable)); });
  }
  unlock_writes();
}

void WebSocketClient::stop_keep_alive() {
  if (!keep_alive_) return;
  keep_alive_->ended = true;
  keep_alive_->timer.cancel();
}

void WebSocketClient::abort() {
  stop_keep_alive();
  if (std::holds_alternative<std::monostate>(socket_)) return;
  visit([](auto& socket) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket).socket().close(ignored);
  });
}

bool WebSocketClient::is_open() const {
  if (std::holds_alternative<std::monostate>(socket_)) return false;
  return visit([](const auto& socket) { return socket.is_open(); });
}

websocket::close_reason WebSocketClient::close_reason() const {
  if (std::holds_alternative<std::monostate>(socket_)) return {};
  return visit([](const auto& socket) { return socket.reason(); });
}

}  // namespace norvane::relay
