#pragma once
// The relay server's side of one accepted TCP connection. Serving a plain and
// a TLS stream are two heavy instantiations of the same templates, each in a
// file of its own so that they compile side by side.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "devrelay/relay_server.h"

namespace norvane::devrelay {

class ServerConnection {
 public:
  /// Accepts connections until the acceptor is closed, each served on its own.
  static boost::asio::awaitable<void> accept(RelayServer& server);

  /// Serves one connection's HTTP request: a pairing answer or a WebSocket.
  static boost::asio::awaitable<void> serve(RelayServer& server, boost::beast::tcp_stream stream);
  static boost::asio::awaitable<void> serve(RelayServer& server,
                                            boost::beast::ssl_stream<boost::beast::tcp_stream> stream);

 private:
  /// The TLS handshake where the server has TLS, then serve.
  static boost::asio::awaitable<void> start(RelayServer& server, boost::asio::ip::tcp::socket socket);

  template <class Stream>
  static boost::asio::awaitable<void> serve_stream(RelayServer& server, Stream stream);
};

}  // namespace norvane::devrelay
