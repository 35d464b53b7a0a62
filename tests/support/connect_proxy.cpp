#include "support/connect_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

namespace norvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string base64(const std::string& data) {
  // The buffer holds 4 output characters per 3 input bytes, plus the NUL that EVP_EncodeBlock
  // writes. The returned length excludes the NUL: 7 input bytes give a 13-byte buffer and a length
  // of 12.
  std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header `name` (lower case) in a request head, if present.
std::optional<std::string> header_value(const std::string& head, const std::string& name) {
  // Lowering keeps the length, so offsets found in the lowered copy index the original head.
  // Requiring a preceding CRLF means the request line is never matched.
  const auto at = lowered(head).find("\r\n" + name + ":");
  if (at == std::string::npos) return std::nullopt;
  // The +3 steps over the CRLF and the colon.
  const auto start = head.find_first_not_of(' ', at + name.size() + 3);
  return head.substr(start, head.find("\r\n", start) - start);
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  char buffer[16 * 1024];
  for (;;) {
    // The loop ends on any read or write error, including end of stream.
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer, n), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return;
  }
}

}  // namespace

struct ProxyConnection {
  static asio::awaitable<void> serve(ConnectProxy& proxy, tcp::socket client) {
    std::string head;
    // async_read_until can read past the delimiter; length counts bytes only through the blank
    // line.
    auto [ec, length] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n",
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Bytes the client sent after the head go to the server once the tunnel exists, so they are
    // not lost.
    const std::string rest = head.substr(length);
    head.resize(length);

    auto answer = [&](const std::string& status_line, const std::string& extra = "") -> asio::awaitable<void> {
      const std::string reply = "HTTP/1.1 " + status_line + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    };
    const auto& options = proxy.options_;
    if (options.refusal) {
      proxy.record(head, false);
      co_await answer(*options.refusal);
      co_return;
    }
    // A missing header yields nullopt, which never equals the expected value, so the client gets
    // the 407.
    if (options.credentials && header_value(head, "proxy-authorization") != "Basic " + base64(*options.credentials)) {
      proxy.record(head, false);
      co_await answer("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"test\"\r\n");
      co_return;
    }
    // "CONNECT host:port HTTP/1.1": only the port is used.
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const std::string authority = head.substr(first_space + 1, second_space - first_space - 1);
    if (head.compare(0, first_space, "CONNECT") != 0 || authority.rfind(':') == std::string::npos) {
      proxy.record(head, false);
      co_await answer("405 Method Not Allowed");
      co_return;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    tcp::socket server(client.get_executor());
    auto [connect_ec] = co_await server.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                      asio::as_tuple(asio::use_awaitable));
    if (connect_ec) {
      proxy.record(head, false);
      co_await answer("502 Bad Gateway");
      co_return;
    }
    proxy.record(head, true);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(established), asio::as_tuple(asio::use_awaitable));
    if (!rest.empty()) co_await asio::async_write(server, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    // The || operator finishes when either direction ends and cancels the other one. Both sockets
    // then close as serve returns.
    co_await (pump(client, server) || pump(server, client));
  }
};

ConnectProxy::ConnectProxy(Options options)
    : options_(std::move(options)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          // serve owns the client socket by value, so each connection lives on its own after being
          // detached.
          asio::co_spawn(io_, ProxyConnection::serve(*this, std::move(client)), asio::detached);
        }
      },
      asio::detached);
  // The event loop runs on this thread until the destructor calls io_.stop() and joins it.
  thread_ = std::thread([this] { io_.run(); });
}

ConnectProxy::~ConnectProxy() {
  io_.stop();
  thread_.join();
}

std::string ConnectProxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int ConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void ConnectProxy::record(std::string head, bool tunnel) {
  // The mutex is needed because record runs on the proxy's thread, while requests() and tunnels()
  // are called from the test's thread.
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(head));
  if (tunnel) ++tunnels_;
}

}  // namespace norvane::testing
