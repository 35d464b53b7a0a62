#pragma once
// A relay on loopback for development and tests: the pairing endpoint, the
// control WebSocket and data WebSockets, plain or TLS. It runs its own event
// loop on its own thread; every public member is safe to call from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace norvane::devrelay {

using Millis = std::chrono::milliseconds;

/// One message a peer received.
struct Message {
  bool text = true;
  std::string data;
};

/// The server's side of one WebSocket (control or data socket).
class Peer {
 public:
  virtual ~Peer() = default;
  /// The request target of the upgrade, e.g. "/connector/ws/abc".
  virtual std::string target() const = 0;
  /// The first message (the "auth" of a control socket, whatever it held).
  virtual std::optional<Message> first_message(Millis timeout) = 0;
  /// The next message after the first; nothing on time-out or once closed.
  virtual std::optional<Message> receive(Millis timeout) = 0;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  /// Sends `text` as one text message cut into frames of `frame_size` bytes.
  virtual void send_text_in_frames(std::string text, int frame_size) = 0;
  /// Sends a close frame with `code` (0: a close frame without status).
  virtual void close(int code) = 0;
  /// Drops the TCP connection without a close frame.
  virtual void drop() = 0;
  /// How a close frame sent by `close_then` is followed.
  enum class AfterClose {
    Reset,  ///< the TCP connection is reset at once, before the closing handshake
    Hang,   ///< nothing more is read or sent, and the TCP connection stays up
  };
  /// Sends a close frame with `code`, then leaves the closing handshake
  /// unfinished as `after` says. Plain (non-TLS) sockets only.
  virtual void close_then(int code, AfterClose after) = 0;
  /// Stops reading, so pings go unanswered while the TCP connection stays up.
  virtual void freeze() = 0;
  /// The close status the client sent (0 without status), once the socket has
  /// ended; -1 when it ended without a close frame; nothing on time-out.
  virtual std::optional<int> wait_closed(Millis timeout) = 0;
};

/// The status and body the pairing endpoint answers with.
struct PairingAnswer {
  unsigned status = 200;
  std::string body;
};

class RelayServer {
 public:
  struct TlsFiles {
    std::string certificate_chain;
    std::string private_key;
  };
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  ///< 0: any free port
    std::optional<TlsFiles> tls;
    /// Answer a control socket's "auth" by itself: "auth_ok" for a known
    /// secret, {"type": "auth_failed"} otherwise. Off: the test answers.
    bool auto_auth = true;
    /// Accept TCP connections but never answer them.
    bool never_answer = false;
  };

  explicit RelayServer(Options options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}" (https with TLS; `host` replaces the address).
  std::string base_url(const std::string& host = "") const;

  /// A credential the control socket accepts.
  void add_session(const std::string& session_id, const std::string& secret);
  /// A one-time pairing code that yields the credential.
  void add_pairing_code(const std::string& code, const std::string& session_id, const std::string& secret);
  /// Replaces the pairing logic; gets the request body.
  void set_pairing_handler(std::function<PairingAnswer(const std::string& body)> handler);
  /// Bodies of every pairing request so far.
  std::vector<std::string> pairing_requests() const;

  /// The next control socket that was opened, in order; nothing on time-out.
  std::shared_ptr<Peer> next_control(Millis timeout);
  /// The next data socket that was opened; nothing on time-out.
  std::shared_ptr<Peer> next_data(Millis timeout);
  /// How many TCP connections were accepted so far.
  int accepted_connections() const;

  /// Listens on the relay's address and `port` (0: any free port) and returns
  /// the port. Each client that connects there asks the connector on the
  /// latest control socket for a tunnel to `purpose`/`endpoint` and, once the
  /// tunnel's data socket has authenticated, is joined to it: bytes flow both
  /// ways with back-pressure until either side closes. A client whose tunnel
  /// does not come up within 30 s is closed. A joined data socket is still
  /// handed out by next_data, but its messages go to the client.
  std::uint16_t expose_tunnel(const std::string& purpose, const std::string& endpoint, std::uint16_t port = 0);

 private:
  friend class ServerConnection;
  PairingAnswer answer_pairing(const std::string& body);
  std::optional<std::string> session_for_secret(const std::string& secret) const;
  void publish(std::shared_ptr<Peer> peer, bool control);
  /// The waiting client of an exposed tunnel that `auth` (a data socket's
  /// first message) names; event-loop thread only.
  std::optional<boost::asio::ip::tcp::socket> take_tunnel_client(const std::string& auth);
  std::shared_ptr<Peer> take_next(std::deque<std::shared_ptr<Peer>>& queue, Millis timeout);

  Options options_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable peers_changed_;
  std::map<std::string, std::string> secrets_;  // secret -> session id
  std::map<std::string, std::pair<std::string, std::string>> pairing_codes_;
  std::function<PairingAnswer(const std::string&)> pairing_handler_;
  std::vector<std::string> pairing_requests_;
  std::deque<std::shared_ptr<Peer>> controls_;
  std::deque<std::shared_ptr<Peer>> datas_;
  int accepted_ = 0;
  std::weak_ptr<Peer> latest_control_;
  std::int64_t next_tunnel_id_ = 0;

  // Exposed tunnels; event-loop thread only.
  std::map<std::int64_t, boost::asio::ip::tcp::socket> waiting_clients_;

  std::thread thread_;
};

}  // namespace norvane::devrelay
