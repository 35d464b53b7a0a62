/*
 * Runs a loopback relay: the constructor binds the listener and starts one event-loop thread,
 * whose accept loop hands each connection to start (a TLS handshake when configured) and then
 * serve. Test threads and the event loop share the credentials, pairing codes, peer queues and
 * counters under one mutex, and a condition variable wakes next_control and next_data when publish
 * queues a peer. An exposed tunnel keeps each of its clients in waiting_clients_ under a numbered
 * id until a data socket presents that id through take_tunnel_client; only the event-loop thread
 * touches that map.
 */
#include "devrelay/relay_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "devrelay/server_connection.h"
#include "norvane/json/wire.h"

namespace norvane::devrelay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using json::Json;

/// Gives an accepted socket a 4 MiB receive buffer. The kernel grows a
/// receive window by what the application takes per round trip, and on
/// loopback the round trip is so short that the window stays near 64 KiB:
/// each tunnel frame then waits for a window update of its own.
void widen_receive_window(tcp::socket& socket) {
  boost::system::error_code ignored;  // the default buffer still works
  socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
}

}  // namespace

asio::awaitable<void> ServerConnection::accept(RelayServer& server) {
  // These sockets are never read or written; they close together when this coroutine ends.
  std::vector<tcp::socket> held;  // never-answering mode keeps these open
  for (;;) {
    auto [ec, socket] = co_await server.acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Any accept error ends the loop, so no later connection is accepted.
    if (ec) co_return;
    widen_receive_window(socket);
    {
      std::lock_guard lock(server.mutex_);
      // Counted before the never_answer check, so held connections are included too.
      ++server.accepted_;
    }
    if (server.options_.never_answer) {
      held.push_back(std::move(socket));
      continue;
    }
    // Each connection is its own detached coroutine, so a slow handshake never stalls accepting.
    asio::co_spawn(server.io_, start(server, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ServerConnection::start(RelayServer& server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  if (!server.tls_) {
    co_await serve(server, std::move(stream));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *server.tls_);
  // The deadline covers only the handshake; it is cleared once the handshake is done, so idle
  // WebSockets are not cut by the stream's timer.
  beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(10));
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  // A failed or timed-out handshake just ends here, and the socket closes as it is destroyed.
  if (ec) co_return;
  beast::get_lowest_layer(tls).expires_never();
  co_await serve(server, std::move(tls));
}

RelayServer::RelayServer(Options options) : options_(std::move(options)), acceptor_(io_) {
  // Loading a missing or bad certificate or key file throws out of the constructor.
  if (options_.tls) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(options_.tls->certificate_chain);
    tls_->use_private_key_file(options_.tls->private_key, asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(options_.address), options_.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // With port 0 the system picks a free port, so the real one is read back here.
  port_ = acceptor_.local_endpoint().port();
  // The accept coroutine is queued before the thread starts, and the thread starts last, so every
  // member is set before the loop runs.
  asio::co_spawn(io_, ServerConnection::accept(*this), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

RelayServer::~RelayServer() {
  // Joining after stop means no handler is still running while the members are destroyed.
  io_.stop();
  thread_.join();
}

std::string RelayServer::base_url(const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") + (host.empty() ? options_.address : host) + ":" +
         std::to_string(port_);
}

void RelayServer::add_session(const std::string& session_id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  // Keyed by secret, because auth looks up secret to session; adding the same secret again
  // replaces its session.
  secrets_[secret] = session_id;
}

void RelayServer::add_pairing_code(const std::string& code, const std::string& session_id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  pairing_codes_[code] = {session_id, secret};
  // The secret is accepted from now on, even before the code is redeemed.
  secrets_[secret] = session_id;
}

void RelayServer::set_pairing_handler(std::function<PairingAnswer(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  pairing_handler_ = std::move(handler);
}

std::vector<std::string> RelayServer::pairing_requests() const {
  std::lock_guard lock(mutex_);
  return pairing_requests_;
}

PairingAnswer RelayServer::answer_pairing(const std::string& body) {
  std::function<PairingAnswer(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    pairing_requests_.push_back(body);
    // Copied under the lock and called outside it, so a handler may call members that take mutex_.
    handler = pairing_handler_;
  }
  if (handler) return handler(body);

  auto request = json::parse(body);
  const Json* code = request ? json::find_member(*request, "pairing_code") : nullptr;
  std::lock_guard lock(mutex_);
  // An unparsable body, a missing code or a non-string code all fall through to the 404.
  auto found = code != nullptr && code->is_string() ? pairing_codes_.find(code->get<std::string>()) : pairing_codes_.end();
  if (found == pairing_codes_.end()) return {404, R"({"ok": false, "error": "invalid or expired pairing code"})"};
  Json answer;
  answer["ok"] = true;
  answer["session_id"] = found->second.first;
  answer["session_secret"] = found->second.second;
  // Only the code goes; the secret stays valid in secrets_.
  pairing_codes_.erase(found);  // one-time
  return {200, json::dump_wire(answer)};
}

std::optional<std::string> RelayServer::session_for_secret(const std::string& secret) const {
  std::lock_guard lock(mutex_);
  auto found = secrets_.find(secret);
  if (found == secrets_.end()) return std::nullopt;
  return found->second;
}

void RelayServer::publish(std::shared_ptr<Peer> peer, bool control) {
  {
    std::lock_guard lock(mutex_);
    // A weak pointer, so tunnels ask the newest control socket only while it still exists.
    if (control) latest_control_ = peer;
    (control ? controls_ : datas_).push_back(std::move(peer));
  }
  peers_changed_.notify_all();
}

std::shared_ptr<Peer> RelayServer::take_next(std::deque<std::shared_ptr<Peer>>& queue, Millis timeout) {
  std::unique_lock lock(mutex_);
  // With a predicate, wait_for returns false only if the queue is still empty at the deadline.
  if (!peers_changed_.wait_for(lock, timeout, [&] { return !queue.empty(); })) return nullptr;
  auto peer = queue.front();
  queue.pop_front();
  return peer;
}

std::shared_ptr<Peer> RelayServer::next_control(Millis timeout) { return take_next(controls_, timeout); }

std::shared_ptr<Peer> RelayServer::next_data(Millis timeout) { return take_next(datas_, timeout); }

int RelayServer::accepted_connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::uint16_t RelayServer::expose_tunnel(const std::string& purpose, const std::string& endpoint, std::uint16_t port) {
  // Binding happens on the caller's thread and throws if the port is taken.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address(options_.address), port));
  const std::uint16_t bound = acceptor.local_endpoint().port();
  // Everything is passed as parameters, not captures, so the coroutine frame owns its own copies
  // after the lambda is gone.
  auto serve_clients = [](RelayServer& server, tcp::acceptor acceptor, std::string purpose,
                          std::string endpoint) -> asio::awaitable<void> {
    for (;;) {
      auto [ec, client] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      widen_receive_window(client);
      std::shared_ptr<Peer> control;
      std::int64_t id = 0;
      {
        std::lock_guard lock(server.mutex_);
        control = server.latest_control_.lock();
        id = ++server.next_tunnel_id_;
      }
      // The client socket is destroyed at the end of this pass, which closes it.
      if (!control) continue;  // no connector to ask: the client is closed
      server.waiting_clients_.emplace(id, std::move(client));
      Json request;
      request["type"] = "tunnel-open";
      request["tunnel_id"] = id;
      request["purpose"] = purpose;
      request["endpoint"] = endpoint;
      control->send_text(json::dump_wire(request));
      auto expiry = std::make_shared<asio::steady_timer>(server.io_, std::chrono::seconds(30));
      // The timer owns itself through the capture until it fires; if the client was already taken,
      // the erase finds nothing.
      expiry->async_wait([&server, id, expiry](boost::system::error_code) { server.waiting_clients_.erase(id); });
    }
  };
  asio::co_spawn(io_, serve_clients(*this, std::move(acceptor), purpose, endpoint), asio::detached);
  return bound;
}

std::optional<tcp::socket> RelayServer::take_tunnel_client(const std::string& auth) {
  auto message = json::parse(auth);
  if (!message || !message->is_object() || message->value("type", Json()) != "tunnel-data-auth") return std::nullopt;
  const Json* secret = json::find_member(*message, "secret");
  const Json* id = json::find_member(*message, "tunnel_id");
  // Any known session's secret will do; it need not match the control socket that was asked.
  if (secret == nullptr || !secret->is_string() || !session_for_secret(secret->get<std::string>())) return std::nullopt;
  if (id == nullptr || !id->is_number_integer()) return std::nullopt;
  auto found = waiting_clients_.find(id->get<std::int64_t>());
  if (found == waiting_clients_.end()) return std::nullopt;
  tcp::socket client = std::move(found->second);
  // Erasing here makes the id good for only one data socket.
  waiting_clients_.erase(found);
  return client;
}

}  // namespace norvane::devrelay
