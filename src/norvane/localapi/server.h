#pragma once
// The local HTTP API served on a loopback address: Beast connections as
// coroutines, each connection checked (its client must belong to the account
// running the API) and each request checked (host, origin, route, media
// type, body) before its handler runs, and every process run waiting on a
// thread of its own so that requests go on side by side.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "norvane/localapi/access.h"

namespace norvane::localapi {

inline constexpr unsigned short DEFAULT_PORT = 8765;
/// Request bodies above this size are refused with 413.
inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
/// After an answer that leaves part of the request unread (413, 400, 403 to
/// another account), at most this much of the rest is read and dropped, for
/// at most LINGER_TIME, so that closing does not reset the connection before
/// the client has read the answer.
inline constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds LINGER_TIME{2};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

/// The answer to one request: the checks in order (Host 403, Origin 403,
/// preflight, 404, 405, 415, 422), then the route's handler (200), or 500
/// when the handler fails. Cross-origin headers go on every answer to an
/// allowed origin. A terminal cancellation on `stop` ends the handler's
/// waits on the network early (a process run ends through
/// process::cancel_runs instead).
boost::asio::awaitable<Response> respond(const Request& request, const OriginPolicy& policy,
                                         boost::asio::cancellation_slot stop = {});

struct ServerOptions {
  std::string host = "127.0.0.1";     ///< a loopback address or "localhost"
  unsigned short port = DEFAULT_PORT; ///< 0: any free port
  int threads = 2;                    ///< threads serving connections
  std::string relay_base_url;         ///< its origin is granted cross-origin access
};

class LocalApiServer {
 public:
  /// Binds and listens. Throws std::invalid_argument for a host that is not a
  /// loopback address, std::system_error when the address cannot be bound.
  explicit LocalApiServer(ServerOptions options);
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  unsigned short port() const;

  /// Serves until stop(), then until every request in progress has been
  /// answered and every process it ran has been reaped.
  void run();

  /// Stops accepting, closes idle connections, ends the process groups of
  /// running commands (SIGTERM, SIGKILL after process::STOP_GRACE) and the
  /// handlers' network waits; each request in progress is answered with what
  /// its handler makes of that (a command's record shows it killed), then its
  /// connection closes. Safe from any thread.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norvane::localapi
