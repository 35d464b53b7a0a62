#pragma once
// A TCP or TLS stream to the host of a relay URL. TLS verifies the chain
// against the system trust store (SSL_CERT_FILE is honoured), sends SNI and
// checks the host name.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace norvane::relay {

/// The parts of a ws://, wss://, http:// or https:// URL needed to connect.
struct Endpoint {
  bool tls = false;
  std::string host;         ///< for name lookup and certificate checks (no brackets)
  std::string port;
  std::string host_header;  ///< as the Host header shows it
  std::string target;       ///< path and query, "/" when empty
};

/// Parses `url`; throws ConnectionFailure("InvalidURI") for anything else.
Endpoint parse_endpoint(std::string_view url);

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

/// An open stream with the TLS context it was made from (the context must
/// outlive the stream).
struct OpenStream {
  std::unique_ptr<boost::asio::ssl::context> tls_context;
  std::variant<PlainStream, TlsStream> stream;
};

/// Resolves, connects and (for TLS) completes the TLS handshake before
/// `deadline`; throws ConnectionFailure. The name lookup is bounded too.
boost::asio::awaitable<OpenStream> open_stream(const Endpoint& endpoint,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace norvane::relay
