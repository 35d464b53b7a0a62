#pragma once
// Private services for tunnel tests: TCP servers on 127.0.0.1 that echo,
// close at once or hold their connections unread, on a thread of their own.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "norvane/relay/tunnel_targets.h"
#include "support/fake_relay.h"

namespace norvane::testing {

class TcpService {
 public:
  enum class Behaviour {
    Echo,          ///< sends back every byte it receives
    CloseAtOnce,   ///< closes each connection right after accepting it
    HoldUnread,    ///< reads nothing until release(), then echoes
  };

  explicit TcpService(Behaviour behaviour);
  ~TcpService();
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  std::uint16_t port() const { return port_; }
  relay::TunnelTarget target() const { return {"127.0.0.1", port_}; }

  /// Waits until `count` connections were accepted in all.
  bool wait_accepted(int count, Millis timeout = PATIENCE);
  /// Waits until `count` connections have ended (the connector closed them).
  bool wait_ended(int count, Millis timeout = PATIENCE);
  int accepted() const;
  int ended() const;
  /// Held connections start echoing.
  void release();

  /// Counters shared with the connections' tasks.
  struct Shared;

 private:
  boost::asio::io_context io_;
  boost::asio::steady_timer released_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// A listening socket that accepts nothing: its one-place backlog is filled at
/// once, so further connection attempts wait until they time out.
class SilentListener {
 public:
  SilentListener();
  std::uint16_t port() const { return listener_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor listener_{io_};
  boost::asio::ip::tcp::socket filler_{io_};
};

}  // namespace norvane::testing
