#pragma once
// An HTTP CONNECT proxy on loopback for tests, with its own event loop on its
// own thread. Every tunnel goes to 127.0.0.1 at the port the request names,
// whatever host it names, so a relay can be reached under any name.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace norvane::testing {

class ConnectProxy {
 public:
  struct Options {
    /// "user:password" that Proxy-Authorization: Basic must carry; none: no check.
    std::optional<std::string> credentials{};
    /// Answer every CONNECT with this status line instead of a tunnel.
    std::optional<std::string> refusal{};
  };

  ConnectProxy() : ConnectProxy(Options{}) {}
  explicit ConnectProxy(Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://{userinfo@}127.0.0.1:{port}".
  std::string url(const std::string& userinfo = "") const;
  /// The head of every request received, in order.
  std::vector<std::string> requests() const;
  /// How many tunnels were opened.
  int tunnels() const;

 private:
  friend struct ProxyConnection;
  void record(std::string head, bool tunnel);

  Options options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int tunnels_ = 0;
  std::thread thread_;
};

}  // namespace norvane::testing
