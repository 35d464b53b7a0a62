#pragma once
// The templates behind ServerConnection::serve: one accepted connection's
// HTTP request, then a pairing answer or a WebSocket peer. Each stream type
// (plain, TLS) is instantiated in a file of its own, so that the two heavy
// instantiations compile side by side.
#include <algorithm>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "devrelay/server_connection.h"
#include "norvane/json/wire.h"
#include "norvane/text/large_text.h"

namespace norvane::devrelay {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using json::Json;

inline constexpr std::uint64_t MAX_MESSAGE = 4ULL * 1024 * 1024 * 1024;
inline constexpr std::size_t MAX_PAIRING_BODY = 1024 * 1024;

/// What the writer of a peer sends next.
struct Outgoing {
  enum class Kind { Text, Binary, TextInFrames, Close, Drop, Freeze, CloseThenReset, CloseThenHang } kind;
  std::string data;
  int code = 0;  // the close status; the frame size of TextInFrames
};

template <class Socket>
class PeerImpl final : public Peer, public std::enable_shared_from_this<PeerImpl<Socket>> {
 public:
  using JoinLookup = std::function<std::optional<tcp::socket>(const std::string&)>;

  template <class Stream>
  PeerImpl(Stream&& stream, std::string target, bool auto_auth, std::function<std::optional<std::string>(const std::string&)> lookup,
           JoinLookup join = {})
      : socket_(std::forward<Stream>(stream)),
        target_(std::move(target)),
        auto_auth_(auto_auth),
        lookup_secret_(std::move(lookup)),
        join_(std::move(join)),
        wake_(socket_.get_executor(), std::chrono::steady_clock::time_point::max()) {}

  /// Completes the upgrade and serves the socket until it ends.
  asio::awaitable<void> serve(http::request<http::string_body> request, std::function<void()> on_open) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    socket_.set_option(timeouts);
    socket_.read_message_max(MAX_MESSAGE);
    // Each message goes out as one frame, as a relay's would; Beast's default
    // cuts what a server sends into 4 KiB fragments.
    socket_.auto_fragment(false);
    auto [ec] = co_await socket_.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    on_open();
    asio::co_spawn(socket_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
    co_await read_loop();
  }

  std::string target() const override { return target_; }

  std::optional<Message> first_message(Millis timeout) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return first_.has_value() || ended_; });
    return first_;
  }

  std::optional<Message> receive(Millis timeout) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return std::nullopt;
    Message message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
  }

  void send_text(std::string text) override { enqueue({Outgoing::Kind::Text, std::move(text)}); }
  void send_binary(std::string data) override { enqueue({Outgoing::Kind::Binary, std::move(data)}); }
  void send_text_in_frames(std::string text, int frame_size) override {
    enqueue({Outgoing::Kind::TextInFrames, std::move(text), std::max(frame_size, 1)});
  }
  void close(int code) override { enqueue({Outgoing::Kind::Close, {}, code}); }
  void drop() override { enqueue({Outgoing::Kind::Drop, {}}); }
  void close_then(int code, AfterClose after) override {
    enqueue({after == AfterClose::Reset ? Outgoing::Kind::CloseThenReset : Outgoing::Kind::CloseThenHang, {}, code});
  }
  void freeze() override { enqueue({Outgoing::Kind::Freeze, {}}); }

  std::optional<int> wait_closed(Millis timeout) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return ended_; });
    return close_code_;
  }

 private:
  void enqueue(Outgoing out) {
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), out = std::move(out)]() mutable {
      self->outbox_.push_back(std::move(out));
      self->wake_.cancel_one();
    });
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      auto [ec, data] = co_await read_message();
      if (ec) {
        if (frozen_) co_return;  // the TCP connection stays up, unread
        std::lock_guard lock(mutex_);
        close_code_ = ec == websocket::error::closed ? static_cast<int>(socket_.reason().code) : -1;
        ended_ = true;
        changed_.notify_all();
        wake_.cancel_one();
        co_return;
      }
      Message message{socket_.got_text(), std::move(data)};
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        first = !first_.has_value();
        if (first) {
          first_ = message;
        } else {
          inbox_.push_back(std::move(message));  // a reply may carry a whole archive
        }
        changed_.notify_all();
      }
      if (first && auto_auth_) answer_auth(message);
      if (first && join_) {
        if (auto client = join_(message.data)) {
          co_await carry(std::move(*client));
          co_return;
        }
      }
    }
  }

  /// Reads one message straight into its text. Once a frame's header has
  /// been read the room is what the header announced, so a reply sent as one
  /// frame (an archive) lands in one allocation of its own size (in huge
  /// pages where offered): no buffer that grows by copies, no copy out of it.
  asio::awaitable<std::tuple<boost::system::error_code, std::string>> read_message() {
    // Room for a small message (what most are) until a header tells more.
    constexpr std::size_t SMALL_MESSAGE = 4 * 1024;
    std::string data;
    std::size_t filled = 0;
    boost::system::error_code ec;
    do {
      const std::size_t wanted = std::max<std::size_t>(socket_.read_size_hint(SMALL_MESSAGE), 1);
      if (data.size() - filled < wanted) text::resize_large(data, filled + wanted);
      std::size_t size = 0;
      std::tie(ec, size) = co_await socket_.async_read_some(asio::buffer(data.data() + filled, data.size() - filled),
                                                             asio::as_tuple(asio::use_awaitable));
      filled += size;
    } while (!ec && !socket_.is_message_done());
    data.resize(filled);
    co_return std::tuple{ec, std::move(data)};
  }

  /// Joins this data socket to a client of an exposed tunnel: each direction
  /// reads again only after its write is done.
  asio::awaitable<void> carry(tcp::socket client_socket) {
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    asio::co_spawn(socket_.get_executor(), client_to_relay(this->shared_from_this(), client), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, size] = co_await socket_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (socket_.got_text()) continue;
      auto [write_ec, written] = co_await asio::async_write(*client, buffer.data(), asio::as_tuple(asio::use_awaitable));
      if (write_ec) break;
    }
    boost::system::error_code ignored;
    client->close(ignored);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
    wake_.cancel_one();
  }

  static asio::awaitable<void> client_to_relay(std::shared_ptr<PeerImpl> self, std::shared_ptr<tcp::socket> client) {
    // A frame carries whatever one read brings, up to 256 KiB: the relay
    // chooses its frame length, and larger frames cost both ends fewer calls.
    std::vector<char> buffer(256 * 1024);
    self->socket_.binary(true);
    for (;;) {
      auto [ec, size] = co_await client->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [write_ec, written] =
          co_await self->socket_.async_write(asio::buffer(buffer.data(), size), asio::as_tuple(asio::use_awaitable));
      if (write_ec) co_return;
    }
    co_await self->socket_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }

  void answer_auth(const Message& message) {
    auto parsed = json::parse(message.data);
    std::optional<std::string> session;
    if (parsed && parsed->is_object() && parsed->value("type", Json()) == "auth") {
      const Json* secret = json::find_member(*parsed, "secret");
      if (secret != nullptr && secret->is_string()) session = lookup_secret_(secret->get<std::string>());
    }
    Json answer;
    if (session) {
      answer["type"] = "auth_ok";
      answer["session_id"] = *session;
    } else {
      answer["type"] = "auth_failed";
    }
    outbox_.push_back({Outgoing::Kind::Text, json::dump_wire(answer)});
    wake_.cancel_one();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<PeerImpl> self) {
    for (;;) {
      while (self->outbox_.empty()) {
        if (self->is_ended()) co_return;
        co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      Outgoing out = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      auto& socket = self->socket_;
      switch (out.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
          socket.text(out.kind == Outgoing::Kind::Text);
          co_await socket.async_write(asio::buffer(out.data), asio::as_tuple(asio::use_awaitable));
          break;
        }
        case Outgoing::Kind::TextInFrames: {
          socket.text(true);
          std::string_view rest = out.data;
          boost::system::error_code ec;
          do {
            const std::string_view piece = rest.substr(0, static_cast<std::size_t>(out.code));
            rest.remove_prefix(piece.size());
            std::tie(ec, std::ignore) = co_await socket.async_write_some(
                rest.empty(), asio::buffer(piece.data(), piece.size()), asio::as_tuple(asio::use_awaitable));
          } while (!ec && !rest.empty());
          break;
        }
        case Outgoing::Kind::Close: {
          websocket::close_reason reason;
          reason.code = static_cast<std::uint16_t>(out.code);
          co_await socket.async_close(reason, asio::as_tuple(asio::use_awaitable));
          break;
        }
        case Outgoing::Kind::Drop: {
          beast::get_lowest_layer(socket).close();
          break;
        }
        case Outgoing::Kind::Freeze: {
          self->frozen_ = true;
          beast::get_lowest_layer(socket).cancel();
          co_return;
        }
        case Outgoing::Kind::CloseThenReset:
        case Outgoing::Kind::CloseThenHang: {
          // Written under the WebSocket layer, so that the stream does not
          // take part in the handshake: the reader stops first, then the
          // close frame goes out (a server's is unmasked: FIN + close opcode,
          // length 2, the status in network order).
          auto& tcp_layer = beast::get_lowest_layer(socket);
          self->frozen_ = true;
          tcp_layer.cancel();
          const char frame[] = {'\x88', 2, static_cast<char>(out.code >> 8), static_cast<char>(out.code & 0xff)};
          co_await asio::async_write(tcp_layer, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
          if (out.kind == Outgoing::Kind::CloseThenReset) {
            // Once the client's answer is here, the peer has read the close
            // frame; closing with unread data and no linger sends a reset.
            char answer[64];
            co_await tcp_layer.async_read_some(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ignored;
            tcp_layer.socket().set_option(tcp::socket::linger(true, 0), ignored);
            tcp_layer.close();
          }
          co_return;
        }
      }
    }
  }

  bool is_ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  Socket socket_;
  std::string target_;
  bool auto_auth_;
  std::function<std::optional<std::string>(const std::string&)> lookup_secret_;
  JoinLookup join_;
  asio::steady_timer wake_;
  std::deque<Outgoing> outbox_;  // event-loop thread only
  bool frozen_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Message> first_;
  std::deque<Message> inbox_;
  std::optional<int> close_code_;
  bool ended_ = false;
};

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace detail

template <class Stream>
boost::asio::awaitable<void> ServerConnection::serve_stream(RelayServer& server, Stream stream) {
  using namespace detail;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(MAX_PAIRING_BODY);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [ec, size] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  auto request = parser.release();
  const std::string target(request.target());

  // Every upgrade but a data socket's is a control socket, so that a
  // connector given a complete control-socket URL can use any path.
  const bool data = starts_with(target, "/connector/tunnel-data/");
  const bool control = !data;
  if (websocket::is_upgrade(request)) {
    auto lookup = [&server](const std::string& secret) { return server.session_for_secret(secret); };
    typename PeerImpl<websocket::stream<Stream>>::JoinLookup join;
    if (data) join = [&server](const std::string& auth) { return server.take_tunnel_client(auth); };
    auto peer = std::make_shared<PeerImpl<websocket::stream<Stream>>>(
        std::move(stream), target, control && server.options_.auto_auth, lookup, std::move(join));
    // Named, not a temporary inside the co_await: g++ 12 may destroy such
    // temporaries twice.
    std::function<void()> on_open = [&server, peer, control] { server.publish(peer, control); };
    co_await peer->serve(std::move(request), std::move(on_open));
    co_return;
  }

  http::response<http::string_body> response;
  response.version(request.version());
  response.set(http::field::content_type, "application/json");
  if (request.method() == http::verb::post && target == "/connector/pair") {
    PairingAnswer answer = server.answer_pairing(request.body());
    response.result(answer.status);
    response.body() = std::move(answer.body);
  } else {
    response.result(http::status::not_found);
    response.body() = R"({"ok": false, "error": "not found"})";
  }
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
}

}  // namespace norvane::devrelay
