#pragma once
// A TCP or TLS stream to the host of a relay URL, directly or through an HTTP
// proxy's CONNECT tunnel. TLS verifies the chain against the system trust
// store (SSL_CERT_FILE is honoured) plus an optional CA file, sends SNI and
// checks the host name; through a proxy TLS still runs end to end.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

/// An HTTP proxy that connections are tunnelled through.
struct Proxy {
  std::string host;  ///< no brackets
  std::string port;
  std::string user;      ///< percent-decoded; empty without credentials
  std::string password;  ///< percent-decoded; never shown
  std::string variable;  ///< the environment variable it came from

  /// "http://user@host:port": the proxy without its password.
  std::string shown() const;
};

/// The proxy for connections to `endpoint`: https_proxy, then HTTPS_PROXY for
/// TLS endpoints, http_proxy, then HTTP_PROXY otherwise; none for a loopback
/// host or one that no_proxy (then NO_PROXY) names. Throws
/// ConnectionFailure("InvalidProxy") for a proxy URL that cannot be used.
std::optional<Proxy> proxy_for(const Endpoint& endpoint);

/// True when the no_proxy list `no_proxy` (comma-separated host names, domain
/// suffixes, IP addresses or "*") exempts `host`.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

/// From now on every TLS connection trusts the PEM certificates of `path` in
/// addition to the system trust store; nullopt forgets the file. Throws
/// std::runtime_error naming the file when it cannot be read or holds no
/// usable certificate.
void use_ca_file(const std::optional<std::string>& path);

/// use_ca_file with NORVANE_CA_FILE when that is set and not empty.
void use_ca_file_from_environment();

/// The CA file in use, if any.
std::optional<std::string> ca_file_in_use();

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

/// An open stream with the TLS context it was made from (the context must
/// outlive the stream).
struct OpenStream {
  std::unique_ptr<boost::asio::ssl::context> tls_context;
  std::variant<PlainStream, TlsStream> stream;
};

/// What open_stream got done, step by step, for diagnostics. Steps that were
/// not reached stay empty.
struct OpenTrace {
  std::optional<Proxy> proxy;
  std::vector<std::string> addresses;  ///< of the relay, or of the proxy when one is used
  std::optional<std::chrono::steady_clock::duration> connect_time;
  std::string connected_to;            ///< "address:port" of the TCP connection
  bool tunnel_open = false;
  bool tls_done = false;
  std::string certificate_subject;
  std::string certificate_issuer;
  std::string certificate_expiry;
  std::string verify_error;  ///< why the certificate was not trusted, when it was not
};

/// Whether a connection may go through the proxy of the environment.
enum class Route {
  ProxyWhereSet,  ///< the relay's sockets: proxy_for decides
  Direct,         ///< a tunnel's private service: always a direct connection
};

/// Resolves, connects, opens the proxy tunnel when a proxy applies and (for
/// TLS) completes the TLS handshake before `deadline`; throws
/// ConnectionFailure. The name lookup is bounded too.
boost::asio::awaitable<OpenStream> open_stream(const Endpoint& endpoint,
                                               std::chrono::steady_clock::time_point deadline,
                                               OpenTrace* trace = nullptr, Route route = Route::ProxyWhereSet);

}  // namespace norvane::relay
