#include "norvane/relay/tunnel.h"

#include <exception>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "norvane/relay/errors.h"
#include "norvane/relay/protocol.h"
#include "norvane/relay/transport.h"

namespace norvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using json::Json;

/// The size of each read from the service. A frame of this payload and its
/// 8-byte header (length and mask) is exactly 64 KiB, the most one Asio write
/// hands to the kernel: a full TUNNEL_READ_CHUNK_SIZE frame would take a
/// second write (and a second TCP segment) for its last 14 bytes.
constexpr std::size_t READ_SIZE = TUNNEL_READ_CHUNK_SIZE - 8;
static_assert(READ_SIZE <= 65535, "larger frames need the 14-byte header");

/// A purpose or endpoint as received: empty when absent or empty (loose
/// truth), text as it is, anything else as its JSON text.
std::string received_text(const Json* value) {
  if (!json::loosely_true(value)) return {};
  return json::as_text(*value);
}

/// Only text (or nothing) can name an allow-listed destination.
bool names_text(const Json* value) { return !json::loosely_true(value) || value->is_string(); }

asio::awaitable<void> send_tunnel_error(TunnelChannel& channel, const Json& tunnel_id, std::string error) {
  Json message;
  message["type"] = "tunnel-error";
  message["tunnel_id"] = tunnel_id;
  message["error"] = std::move(error);
  // A control socket that is gone cannot carry the error; its teardown follows.
  auto ignored = co_await channel.control_ws->send(json::dump_wire(message));
  (void)ignored;
}

/// Dials `target` over plain TCP within `limit`, never through a proxy (the
/// proxy is for the relay's sockets; a private service is reached from this
/// workstation itself); throws ConnectionFailure.
/// The socket does not block: both pumps try each read and write at once
/// and wait only when it has nothing to give or no room, since a wait costs a
/// trip through the event loop.
asio::awaitable<tcp::socket> dial(const TunnelTarget& target, std::chrono::milliseconds limit) {
  Endpoint endpoint;
  endpoint.host = target.host;
  endpoint.port = std::to_string(target.port);
  OpenStream opened = co_await open_stream(endpoint, std::chrono::steady_clock::now() + limit, nullptr, Route::Direct);
  tcp::socket socket = std::get<PlainStream>(opened.stream).release_socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) throw connection_failure(ec);
  co_return socket;
}

std::string failure_kind(const std::exception_ptr& failure) { return describe_failure(failure).kind; }

}  // namespace

TunnelTable::TunnelTable(asio::any_io_executor executor, TunnelChannel channel)
    : executor_(std::move(executor)), channel_(std::move(channel)) {}

void TunnelTable::start_open(Json request) {
  if (closed_) return;
  // The relay never reuses the id of a tunnel that is open or opening; should
  // it do so, the request is dropped so that the first tunnel keeps working
  // and no error can be mistaken for one about it.
  const auto key = detail::tunnel_key(json::find_member(request, "tunnel_id"));
  if (key && (table_.contains(*key) || opening_ids_.contains(*key))) return;

  const std::uint64_t task = next_task_++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  opening_.emplace(task, signal);
  if (key) opening_ids_.emplace(*key, task);
  asio::co_spawn(executor_, detail::handle_tunnel_open(shared_from_this(), std::move(request)),
                 asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this(), task, key,
                                                               signal](std::exception_ptr) {
                   self->opening_.erase(task);
                   if (key) self->opening_ids_.erase(*key);
                 }));
}

asio::awaitable<void> TunnelTable::close_all() {
  closed_ = true;
  std::vector<std::shared_ptr<asio::cancellation_signal>> opening;
  for (const auto& [task, signal] : opening_) opening.push_back(signal);
  for (const auto& signal : opening) signal->emit(asio::cancellation_type::terminal);

  // All at once, so that a relay that leaves close frames unanswered costs one
  // close wait in all rather than one per tunnel.
  std::vector<std::string> keys;
  for (const auto& [key, handle] : table_) keys.push_back(key);
  if (keys.empty()) co_return;
  auto remaining = std::make_shared<std::size_t>(keys.size());
  auto all_closed = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  for (auto& key : keys) {
    asio::co_spawn(executor_, detail::close_tunnel(shared_from_this(), std::move(key)),
                   [remaining, all_closed](std::exception_ptr) {
                     if (--*remaining == 0) all_closed->cancel();
                   });
  }
  if (*remaining > 0) co_await all_closed->async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace detail {

std::optional<std::string> tunnel_key(const Json* tunnel_id) {
  if (tunnel_id == nullptr || !tunnel_id->is_number_integer()) return std::nullopt;
  return tunnel_id->dump();
}

asio::awaitable<void> handle_tunnel_open(std::shared_ptr<TunnelTable> tunnels, Json msg) {
  TunnelChannel& channel = tunnels->channel_;
  const Json* id_value = json::find_member(msg, "tunnel_id");
  const Json tunnel_id = id_value != nullptr ? *id_value : Json(nullptr);
  const Json* purpose_value = json::find_member(msg, "purpose");
  const Json* endpoint_value = json::find_member(msg, "endpoint");
  const std::string purpose = received_text(purpose_value);
  const std::string endpoint = received_text(endpoint_value);

  // Only text names a destination, and only an integer id can name a tunnel.
  const auto key = tunnel_key(id_value);
  const bool texts = names_text(purpose_value) && names_text(endpoint_value);
  const auto target = key && texts ? resolve_tunnel_target(purpose, endpoint, channel.settings.targets) : std::nullopt;
  if (!target) {
    co_await send_tunnel_error(channel, tunnel_id,
                               "This connector has no allow-listed destination for '" + purpose + "'/'" + endpoint +
                                   "'.");
    co_return;
  }

  channel.on_event("tunnel-open-start");
  std::exception_ptr failure;
  std::optional<tcp::socket> service;
  try {
    service.emplace(co_await dial(*target, channel.settings.connect_timeout));
  } catch (...) {
    failure = std::current_exception();
  }
  if (tunnels->closed_) co_return;  // the connection ended meanwhile: send nothing more
  if (failure) {
    co_await send_tunnel_error(channel, tunnel_id,
                               "Could not reach the private service (" + failure_kind(failure) + ").");
    channel.on_event("tunnel-open-complete");
    co_return;
  }
  channel.on_event("tunnel-open-complete");

  WebSocketOptions options = channel.data_socket;
  options.max_message = TUNNEL_MAX_RELAY_FRAME;
  std::shared_ptr<WebSocketClient> data_ws;
  try {
    data_ws = co_await open_tunnel_data_socket(channel.relay, channel.session_id, channel.session_secret, tunnel_id,
                                               options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || tunnels->closed_) {
    boost::system::error_code ignored;
    service->close(ignored);
    if (data_ws) data_ws->abort();
    if (!tunnels->closed_) {
      co_await send_tunnel_error(channel, tunnel_id,
                                 "Could not reach the relay tunnel data channel (" + failure_kind(failure) + ").");
    }
    co_return;
  }

  // The entry is made before the pumps start, so a pump that ends at once
  // still finds its tunnel and closes it.
  auto writer = std::make_shared<tcp::socket>(std::move(*service));
  tunnels->table_.emplace(*key, TunnelHandle{writer, data_ws});
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, pump_tcp_to_data_ws(data_ws, writer, tunnels, *key), asio::detached);
  asio::co_spawn(executor, pump_data_ws_to_tcp(data_ws, writer, tunnels, *key), asio::detached);
}

asio::awaitable<std::shared_ptr<WebSocketClient>> open_tunnel_data_socket(const std::string& relay,
                                                                          const std::string& session_id,
                                                                          const std::string& session_secret,
                                                                          const Json& tunnel_id,
                                                                          const WebSocketOptions& options) {
  auto data_ws = std::make_shared<WebSocketClient>(co_await asio::this_coro::executor);
  co_await data_ws->connect(data_socket_url(relay, session_id), options);
  Json auth;
  auth["type"] = "tunnel-data-auth";
  auth["secret"] = session_secret;
  auth["tunnel_id"] = tunnel_id;
  if (auto ec = co_await data_ws->send(json::dump_wire(auth))) {
    data_ws->abort();
    throw connection_failure(ec);
  }
  co_return data_ws;
}

asio::awaitable<void> pump_tcp_to_data_ws(std::shared_ptr<WebSocketClient> data_ws,
                                          std::shared_ptr<tcp::socket> reader, std::shared_ptr<TunnelTable> tunnels,
                                          std::string tunnel_key) {
  try {
    // The socket does not block (see dial): a read that finds nothing goes
    // back to waiting.
    bool streaming = false;  // the last read filled its chunk: more is likely waiting
    for (;;) {
      if (!streaming) {
        // Wait for data before taking a buffer, so an idle tunnel holds none.
        auto [wait_ec] = co_await reader->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) break;
      }
      // Not zeroed: the read fills it.
      const auto chunk = std::make_unique_for_overwrite<char[]>(READ_SIZE);
      boost::system::error_code read_ec;
      const std::size_t size = reader->read_some(asio::buffer(chunk.get(), READ_SIZE), read_ec);
      if (read_ec == asio::error::would_block) {
        streaming = false;
        continue;
      }
      if (read_ec || size == 0) break;  // end of stream, or the tunnel closed
      streaming = size == READ_SIZE;
      // The next read waits until this frame is sent: back-pressure.
      auto send_ec = co_await data_ws->send_binary(std::span<const char>(chunk.get(), size));
      if (send_ec) break;
    }
  } catch (...) {
    // Any failure ends the tunnel like the end of the stream.
  }
  co_await close_tunnel(std::move(tunnels), std::move(tunnel_key));
}

asio::awaitable<void> pump_data_ws_to_tcp(std::shared_ptr<WebSocketClient> data_ws,
                                          std::shared_ptr<tcp::socket> writer, std::shared_ptr<TunnelTable> tunnels,
                                          std::string tunnel_key) {
  try {
    for (;;) {
      // A fresh buffer per frame, released once the frame is written.
      beast::flat_buffer frame;
      auto [ec, text] = co_await data_ws->read_into(frame);
      if (ec) break;  // the data socket closed or failed
      if (text || frame.size() == 0) continue;
      // What the socket takes at once is written here; only a rest waits.
      boost::system::error_code write_ec;
      std::size_t written = writer->write_some(frame.data(), write_ec);
      if (write_ec == asio::error::would_block) {
        written = 0;
        write_ec = {};
      }
      if (write_ec) break;
      frame.consume(written);
      // The next frame is taken once every byte of this one is written: back-pressure.
      if (frame.size() > 0) {
        std::tie(write_ec, written) =
            co_await asio::async_write(*writer, frame.data(), asio::as_tuple(asio::use_awaitable));
        if (write_ec) break;
      }
    }
  } catch (...) {
    // Any failure ends the tunnel like a close of the data socket.
  }
  co_await close_tunnel(std::move(tunnels), std::move(tunnel_key));
}

asio::awaitable<void> close_tunnel(std::shared_ptr<TunnelTable> tunnels, std::string tunnel_key) {
  auto found = tunnels->table_.find(tunnel_key);
  if (found == tunnels->table_.end()) co_return;  // closed already, or its close is under way
  TunnelHandle handle = std::move(found->second);
  tunnels->table_.erase(found);

  // Closing the TCP connection ends whatever a pump waits for on it; the
  // closing handshake ends the other pump's read of the data socket.
  boost::system::error_code ignored;
  handle.writer->close(ignored);
  asio::steady_timer limit(co_await asio::this_coro::executor, tunnels->channel_.data_socket.close_wait);
  co_await (handle.data_ws->close(websocket::close_code::normal) ||
            limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A send that the relay never took could hold the close back; drop the
  // connection in any case.
  handle.data_ws->abort();
}

}  // namespace detail
}  // namespace norvane::relay
