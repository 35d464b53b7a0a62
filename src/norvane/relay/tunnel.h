#pragma once
// Service tunnels: TCP connections from the relay to a fixed allow-list of
// private services, each carried by a data socket of its own and copied by two
// pumps, one per direction, until either end closes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "norvane/json/wire.h"
#include "norvane/relay/events.h"
#include "norvane/relay/tunnel_targets.h"
#include "norvane/relay/websocket.h"

namespace norvane::relay {

/// Largest data frame accepted from the relay; a larger one ends the tunnel.
inline constexpr std::uint64_t TUNNEL_MAX_RELAY_FRAME = 16 * 1024 * 1024;

/// Where the tunnels of one control connection attach and report.
struct TunnelChannel {
  std::string relay;           ///< relay base URL; the data-socket URL derives from it
  std::string session_id;      ///< from "auth_ok"
  std::string session_secret;
  std::shared_ptr<WebSocketClient> control_ws;  ///< for "tunnel-error" messages
  WebSocketOptions data_socket;                 ///< handshake, connect step, close wait, ping
  TunnelSettings settings;
  EventSink on_event;          ///< never empty
};

/// The record of one open tunnel. Its pumps have no handle of their own: they
/// wait only on these two sockets, and closing the sockets ends them.
struct TunnelHandle {
  std::shared_ptr<boost::asio::ip::tcp::socket> writer;  ///< the connection to the private service
  std::shared_ptr<WebSocketClient> data_ws;
};

class TunnelTable;

namespace detail {

/// The table key of a tunnel id: the JSON text of an integer id; nothing for
/// any other value (absent, null, text, fraction, too large for 64 bits).
std::optional<std::string> tunnel_key(const json::Json* tunnel_id);

/// One tunnel-open message, from the allow-list look-up to the running pumps.
boost::asio::awaitable<void> handle_tunnel_open(std::shared_ptr<TunnelTable> tunnels, json::Json msg);

/// Opens the data socket of `tunnel_id` and sends its "tunnel-data-auth";
/// throws ConnectionFailure.
boost::asio::awaitable<std::shared_ptr<WebSocketClient>> open_tunnel_data_socket(
    const std::string& relay, const std::string& session_id, const std::string& session_secret,
    const json::Json& tunnel_id, const WebSocketOptions& options);

/// Service to relay: one binary frame per read, the next read after the send.
boost::asio::awaitable<void> pump_tcp_to_data_ws(std::shared_ptr<WebSocketClient> data_ws,
                                                 std::shared_ptr<boost::asio::ip::tcp::socket> reader,
                                                 std::shared_ptr<TunnelTable> tunnels, std::string tunnel_key);

/// Relay to service: the next frame after the previous write completed.
boost::asio::awaitable<void> pump_data_ws_to_tcp(std::shared_ptr<WebSocketClient> data_ws,
                                                 std::shared_ptr<boost::asio::ip::tcp::socket> writer,
                                                 std::shared_ptr<TunnelTable> tunnels, std::string tunnel_key);

/// Closes one tunnel: removes its entry, closes the TCP connection, then the
/// data socket with status 1000. A tunnel that is not in the table is left alone.
boost::asio::awaitable<void> close_tunnel(std::shared_ptr<TunnelTable> tunnels, std::string tunnel_key);

}  // namespace detail

/// The tunnels of one control connection: the tunnel table (id → handle) and
/// the tunnel-open tasks in progress. Lives on the connection's event loop;
/// no lock.
class TunnelTable : public std::enable_shared_from_this<TunnelTable> {
 public:
  TunnelTable(boost::asio::any_io_executor executor, TunnelChannel channel);

  /// Starts a tunnel-open task for one "tunnel-open" message and returns at once.
  void start_open(json::Json request);

  /// Cancels the tunnel-open tasks in progress, then closes every open tunnel;
  /// returns when all are closed. Later requests are ignored.
  boost::asio::awaitable<void> close_all();

  std::size_t open_count() const { return table_.size(); }
  bool is_open(const std::string& tunnel_key) const { return table_.contains(tunnel_key); }

 private:
  friend boost::asio::awaitable<void> detail::handle_tunnel_open(std::shared_ptr<TunnelTable>, json::Json);
  friend boost::asio::awaitable<void> detail::pump_tcp_to_data_ws(std::shared_ptr<WebSocketClient>,
                                                                  std::shared_ptr<boost::asio::ip::tcp::socket>,
                                                                  std::shared_ptr<TunnelTable>, std::string);
  friend boost::asio::awaitable<void> detail::pump_data_ws_to_tcp(std::shared_ptr<WebSocketClient>,
                                                                  std::shared_ptr<boost::asio::ip::tcp::socket>,
                                                                  std::shared_ptr<TunnelTable>, std::string);
  friend boost::asio::awaitable<void> detail::close_tunnel(std::shared_ptr<TunnelTable>, std::string);

  boost::asio::any_io_executor executor_;
  TunnelChannel channel_;
  std::map<std::string, TunnelHandle> table_;  // key: the id's JSON text
  std::map<std::uint64_t, std::shared_ptr<boost::asio::cancellation_signal>> opening_;
  std::map<std::string, std::uint64_t> opening_ids_;  // id key → task number
  std::uint64_t next_task_ = 0;
  bool closed_ = false;
};

}  // namespace norvane::relay
