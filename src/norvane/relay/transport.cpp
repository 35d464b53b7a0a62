#include "norvane/relay/transport.h"
#include "norvane/text/base64.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "norvane/build_config.h"
#include "norvane/process/environment.h"
#include "norvane/relay/errors.h"
#include "norvane/relay/trust_store.h"
#include "norvane/text/unicode.h"

namespace norvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The default port of a proxy URL without one, as curl and git use it.
constexpr const char* DEFAULT_PROXY_PORT = "1080";

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using UniqueBio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;

// The CA file that use_ca_file set, with its certificates; read by the
// threads that connect.
struct CaFile {
  std::string path;
  std::string pem;
};
std::mutex ca_mutex;
std::optional<CaFile> ca_file;

std::optional<CaFile> current_ca_file() {
  std::lock_guard lock(ca_mutex);
  return ca_file;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Counts the certificates in PEM text; zero when there are none or one is damaged.
int count_certificates(const std::string& pem) {
  UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return 0;
  int count = 0;
  while (UniqueX509 certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) ++count;
  return count;
}

std::string environment(const char* name) {
  return process::environment_variable(name).value_or("");
}

// The first of the two variables that is set and not empty.
std::pair<std::string, std::string> first_set(const char* lower, const char* upper) {
  if (auto value = environment(lower); !value.empty()) return {lower, value};
  if (auto value = environment(upper); !value.empty()) return {upper, value};
  return {};
}

bool is_loopback_host(const std::string& host) {
  const std::string lowered = text::to_lower(host);
  if (lowered == "localhost" || lowered.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

std::string with_brackets(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Proxy parse_proxy(const std::string& variable, const std::string& value) {
  const std::string url = value.find("://") == std::string::npos ? "http://" + value : value;
  auto parsed = boost::urls::parse_uri(url);
  // The value is not echoed: it may hold the proxy's password.
  if (!parsed) throw ConnectionFailure("InvalidProxy", variable + " is not a usable proxy URL");
  if (text::to_lower(parsed->scheme()) != "http") {
    throw ConnectionFailure("InvalidProxy", variable + ": only http:// proxies are supported, not " +
                                                std::string(parsed->scheme()) + "://");
  }
  Proxy proxy;
  proxy.variable = variable;
  proxy.host = parsed->host_address();
  if (proxy.host.empty()) throw ConnectionFailure("InvalidProxy", variable + " names no proxy host");
  proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : DEFAULT_PROXY_PORT;
  if (parsed->has_userinfo()) {
    proxy.user = parsed->user();
    proxy.password = parsed->password();
  }
  return proxy;
}

// Outside text for a console line: printable ASCII only, and not much of it.
std::string printable(std::string_view text) {
  std::string shown;
  for (char c : text.substr(0, 120)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  return shown;
}

asio::awaitable<tcp::resolver::results_type> resolve(const std::string& host, const std::string& port,
                                                     std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  auto outcome = co_await (resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) throw ConnectionFailure("TimedOut", "name lookup of " + host + " timed out");
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) throw connection_failure(ec);
  co_return results;
}

// Asks the proxy for a tunnel to the endpoint; the stream then carries the
// endpoint's bytes.
asio::awaitable<void> open_tunnel(PlainStream& stream, const Proxy& proxy, const Endpoint& endpoint) {
  const std::string authority = with_brackets(endpoint.host) + ":" + endpoint.port;
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  request.set(http::field::user_agent, std::string("norvane-connector/") + VERSION);
  if (!proxy.user.empty() || !proxy.password.empty()) {
    request.set(http::field::proxy_authorization, "Basic " + text::base64_encode(proxy.user + ":" + proxy.password));
  }
  auto [write_ec, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) throw connection_failure(write_ec);

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_ec) {
    const auto failure = connection_failure(read_ec);
    throw ConnectionFailure(failure.kind(), std::string(failure.what()) + " (awaiting proxy " + proxy.shown() + ")");
  }
  const auto& answer = parser.get();
  if (answer.result_int() / 100 != 2) {
    throw ConnectionFailure("ProxyRefused", "proxy " + proxy.shown() + " answered " +
                                                std::to_string(answer.result_int()) + " " +
                                                printable(answer.reason()));
  }
  // The client speaks first through the tunnel, so nothing may follow yet.
  if (buffer.size() != 0) {
    throw ConnectionFailure("ProxyError", "proxy " + proxy.shown() + " sent data before the tunnel was used");
  }
}

std::string name_text(X509_NAME* name) {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  return bio_text(bio.get());
}

void record_certificate(SSL* ssl, OpenTrace& trace) {
  UniqueX509 certificate(SSL_get1_peer_certificate(ssl));
  if (!certificate) return;
  trace.certificate_subject = name_text(X509_get_subject_name(certificate.get()));
  trace.certificate_issuer = name_text(X509_get_issuer_name(certificate.get()));
  UniqueBio bio(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(bio.get(), X509_get0_notAfter(certificate.get()));
  trace.certificate_expiry = bio_text(bio.get());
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

std::string Proxy::shown() const {
  return "http://" + (user.empty() ? "" : printable(user) + "@") + with_brackets(host) + ":" + port;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  const std::string lowered_host = text::to_lower(host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    const std::size_t comma = std::min(no_proxy.find(',', start), no_proxy.size());
    std::string entry = text::to_lower(no_proxy.substr(start, comma - start));
    start = comma + 1;
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.starts_with("*.")) entry.erase(0, 1);
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (lowered_host == entry) return true;
    if (lowered_host.size() > entry.size() && lowered_host.ends_with(entry) &&
        lowered_host[lowered_host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<Proxy> proxy_for(const Endpoint& endpoint) {
  if (is_loopback_host(endpoint.host)) return std::nullopt;
  const auto [variable, value] = endpoint.tls ? first_set("https_proxy", "HTTPS_PROXY")
                                              : first_set("http_proxy", "HTTP_PROXY");
  if (value.empty()) return std::nullopt;
  if (no_proxy_matches(first_set("no_proxy", "NO_PROXY").second, endpoint.host)) return std::nullopt;
  return parse_proxy(variable, value);
}

void use_ca_file(const std::optional<std::string>& path) {
  std::optional<CaFile> loaded;
  if (path) {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) throw std::runtime_error("cannot read the CA file " + *path);
    loaded = CaFile{*path, content.str()};
    if (count_certificates(loaded->pem) == 0) {
      throw std::runtime_error("the CA file " + *path + " holds no PEM certificate");
    }
  }
  std::lock_guard lock(ca_mutex);
  ca_file = std::move(loaded);
}

void use_ca_file_from_environment() {
  if (auto path = environment("NORVANE_CA_FILE"); !path.empty()) use_ca_file(path);
}

std::optional<std::string> ca_file_in_use() {
  if (auto in_use = current_ca_file()) return in_use->path;
  return std::nullopt;
}

asio::awaitable<OpenStream> open_stream(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline,
                                        OpenTrace* trace, Route route) {
  OpenTrace ignored;
  OpenTrace& steps = trace != nullptr ? *trace : ignored;
  auto executor = co_await asio::this_coro::executor;
  if (route == Route::ProxyWhereSet) steps.proxy = proxy_for(endpoint);
  const auto& proxy = steps.proxy;
  const std::string& host = proxy ? proxy->host : endpoint.host;
  const std::string& port = proxy ? proxy->port : endpoint.port;
  const auto addresses = co_await resolve(host, port, deadline);
  for (const auto& entry : addresses) steps.addresses.push_back(entry.endpoint().address().to_string());

  PlainStream tcp(executor);
  tcp.expires_at(deadline);
  const auto connect_started = std::chrono::steady_clock::now();
  auto [connect_ec, connected] = co_await tcp.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    if (!proxy) throw connection_failure(connect_ec);
    const auto failure = connection_failure(connect_ec);
    throw ConnectionFailure(failure.kind(), std::string(failure.what()) + " (proxy " + proxy->shown() + ")");
  }
  steps.connect_time = std::chrono::steady_clock::now() - connect_started;
  steps.connected_to = with_brackets(connected.address().to_string()) + ":" + std::to_string(connected.port());
  tcp.socket().set_option(tcp::no_delay(true));
  if (proxy) {
    co_await open_tunnel(tcp, *proxy, endpoint);
    steps.tunnel_open = true;
  }

  if (!endpoint.tls) {
    tcp.expires_never();
    co_return OpenStream{nullptr, std::move(tcp)};
  }

  // A fresh context per connection: the trust store is read when it is made.
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  add_system_trust(*context);
  if (auto extra = current_ca_file()) {
    boost::system::error_code ec;
    context->add_certificate_authority(asio::buffer(extra->pem), ec);
    if (ec) throw ConnectionFailure("InvalidCAFile", "cannot use the CA file " + extra->path + ": " + ec.message());
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  TlsStream tls(std::move(tcp), *context);
  if (!is_ip_literal(endpoint.host) && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
    throw ConnectionFailure("HandshakeFailed", "cannot set the TLS server name");
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tls_ec) {
    const long verified = SSL_get_verify_result(tls.native_handle());
    if (verified != X509_V_OK) steps.verify_error = X509_verify_cert_error_string(verified);
    throw connection_failure(tls_ec);
  }
  steps.tls_done = true;
  record_certificate(tls.native_handle(), steps);
  beast::get_lowest_layer(tls).expires_never();
  co_return OpenStream{std::move(context), std::move(tls)};
}

}  // namespace norvane::relay
