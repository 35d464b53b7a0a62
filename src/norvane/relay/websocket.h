#pragma once
// A WebSocket client over TCP or TLS (chosen by the ws/wss scheme) with the
// relay's connection options: handshake limit, keep-alive pings, close wait.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "norvane/json/wire.h"
#include "norvane/relay/transport.h"

namespace norvane::relay {

struct WebSocketOptions {
  std::chrono::milliseconds handshake{20'000};     ///< TCP, TLS and HTTP upgrade together
  std::chrono::milliseconds connect_step{25'000};  ///< everything, name lookup included
  std::chrono::milliseconds close_wait{5'000};
  std::chrono::milliseconds ping_interval{20'000};  ///< a ping after this long without a message from the peer
  std::uint64_t max_message = 64 * 1024;
  std::chrono::milliseconds ping_wait{10'000};  ///< how long a ping may go unanswered
};

/// One received message.
struct Frame {
  bool text = false;
  std::string data;
};

class WebSocketClient {
 public:
  explicit WebSocketClient(boost::asio::any_io_executor executor);
  ~WebSocketClient();

  /// Opens the socket; throws ConnectionFailure.
  boost::asio::awaitable<void> connect(const std::string& url, const WebSocketOptions& options);

  /// Sends one whole message. Sends are queued so two messages never interleave.
  boost::asio::awaitable<boost::system::error_code> send(std::string message, bool text = true);

  /// Sends `bytes` as one binary message; they must stay valid and unchanged
  /// until the send completes.
  boost::asio::awaitable<boost::system::error_code> send_binary(std::span<const char> bytes);

  /// Sends `message` as one text message of dump_wire's text, written in
  /// parts as it is serialized, so that the whole text never exists at once.
  boost::asio::awaitable<boost::system::error_code> send_json(const json::Json& message);

  /// Reads the next message. Only one read may be outstanding. A ping left
  /// unanswered for the ping wait ends it with asio::error::timed_out; a
  /// peer that sends nothing at all for two ping intervals, with
  /// beast::error::timeout.
  boost::asio::awaitable<std::tuple<boost::system::error_code, Frame>> read();

  /// Reads the next message into `buffer`, in place of what it held; the
  /// flag tells whether it is text. For callers that pass the bytes on
  /// without copying them. Only one read may be outstanding.
  boost::asio::awaitable<std::tuple<boost::system::error_code, bool>> read_into(boost::beast::flat_buffer& buffer);

  /// Closes with `code`, waiting for the closing handshake at most the close
  /// wait; failures are ignored and a socket that is not open is left alone.
  boost::asio::awaitable<void> close(boost::beast::websocket::close_code code);

  /// Drops the TCP connection at once (ends a pending read).
  void abort();

  bool is_open() const;

  /// The close frame received from the peer, if any.
  boost::beast::websocket::close_reason close_reason() const;

 private:
  boost::asio::awaitable<boost::system::error_code> send_message(boost::asio::const_buffer message, bool text);
  using PlainSocket = boost::beast::websocket::stream<PlainStream>;
  using TlsSocket = boost::beast::websocket::stream<TlsStream>;

  template <class Action>
  decltype(auto) visit(Action&& action);
  template <class Action>
  decltype(auto) visit(Action&& action) const;

  struct KeepAlive;
  static boost::asio::awaitable<void> keep_alive(std::shared_ptr<KeepAlive> state, WebSocketClient* client);
  void heard_from_peer();
  void stop_keep_alive();
  bool message_arriving() const;

  boost::asio::awaitable<void> lock_writes();
  void unlock_writes();

  boost::asio::any_io_executor executor_;
  std::unique_ptr<boost::asio::ssl::context> tls_context_;
  std::variant<std::monostate, PlainSocket, TlsSocket> socket_;
  bool writing_ = false;
  boost::asio::steady_timer write_waiters_;
  std::shared_ptr<KeepAlive> keep_alive_;  // from the upgrade to the end
};

}  // namespace norvane::relay
