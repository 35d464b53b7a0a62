/*
 * Instantiates the shared serving template for TLS streams, with Beast's TLS WebSocket support
 * included.
 */
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "devrelay/server_connection_impl.h"

namespace norvane::devrelay {

boost::asio::awaitable<void> ServerConnection::serve(RelayServer& server,
                                                     boost::beast::ssl_stream<boost::beast::tcp_stream> stream) {
  co_await serve_stream(server, std::move(stream));
}

}  // namespace norvane::devrelay
