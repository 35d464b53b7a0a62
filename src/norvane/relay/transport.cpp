#include "norvane/relay/transport.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "norvane/relay/errors.h"

namespace norvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<tcp::resolver::results_type> resolve(const Endpoint& endpoint,
                                                     std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (resolver.async_resolve(endpoint.host, endpoint.port, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) throw ConnectionFailure("TimedOut", "name lookup of " + endpoint.host + " timed out");
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) throw connection_failure(ec);
  co_return results;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

Endpoint parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw ConnectionFailure("InvalidURI", "invalid URL: " + std::string(url));
  const auto scheme = parsed->scheme();
  Endpoint endpoint;
  std::string default_port;
  if (scheme == "ws" || scheme == "http") {
    default_port = "80";
  } else if (scheme == "wss" || scheme == "https") {
    endpoint.tls = true;
    default_port = "443";
  } else {
    throw ConnectionFailure("InvalidURI", "unsupported URL scheme: " + std::string(scheme));
  }
  endpoint.host = parsed->host_address();
  if (endpoint.host.empty()) throw ConnectionFailure("InvalidURI", "URL has no host: " + std::string(url));
  endpoint.port = parsed->has_port() ? std::string(parsed->port()) : default_port;
  endpoint.host_header = std::string(parsed->encoded_host_and_port());
  endpoint.target = std::string(parsed->encoded_target());
  if (endpoint.target.empty()) endpoint.target = "/";
  return endpoint;
}

asio::awaitable<OpenStream> open_stream(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  const auto addresses = co_await resolve(endpoint, deadline);

  PlainStream tcp(executor);
  tcp.expires_at(deadline);
  auto [connect_ec, connected] = co_await tcp.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) throw connection_failure(connect_ec);
  tcp.socket().set_option(tcp::no_delay(true));

  if (!endpoint.tls) {
    tcp.expires_never();
    co_return OpenStream{nullptr, std::move(tcp)};
  }

  // A fresh context per connection: the trust store is read when it is made.
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_default_verify_paths();
  context->set_verify_mode(asio::ssl::verify_peer);
  TlsStream tls(std::move(tcp), *context);
  if (!is_ip_literal(endpoint.host) && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
    throw ConnectionFailure("HandshakeFailed", "cannot set the TLS server name");
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_ec) throw connection_failure(tls_ec);
  beast::get_lowest_layer(tls).expires_never();
  co_return OpenStream{std::move(context), std::move(tls)};
}

}  // namespace norvane::relay
