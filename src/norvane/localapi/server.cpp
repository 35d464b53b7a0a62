#include "norvane/localapi/server.h"

#include <cctype>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "norvane/json/wire.h"
#include "norvane/localapi/handlers.h"
#include "norvane/localapi/peer_owner.h"
#include "norvane/localapi/routes.h"
#include "norvane/process/runner.h"

namespace norvane::localapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using json::Json;

constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);

Response json_response(const Request& request, http::status status, const Json& body) {
  Response response(status, request.version());
  response.set(http::field::content_type, "application/json");
  response.body() = json::dump_wire(body);
  return response;
}

Response error_response(const Request& request, http::status status, std::string_view detail) {
  return json_response(request, status, Json{{"detail", detail}});
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

void grant(Response& response, std::string_view origin) {
  response.set(http::field::access_control_allow_origin, origin);
  response.set(http::field::access_control_allow_credentials, "true");
}

bool is_preflight(const Request& request) {
  return request.method() == http::verb::options && request.count(http::field::origin) != 0 &&
         request.count(http::field::access_control_request_method) != 0;
}

// A grant for every method and every header the preflight asks about.
Response preflight_response(const Request& request, std::string_view origin) {
  Response response(http::status::ok, request.version());
  grant(response, origin);
  response.set(http::field::access_control_allow_methods, "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  if (auto headers = request.find(http::field::access_control_request_headers); headers != request.end()) {
    response.set(http::field::access_control_allow_headers, headers->value());
  }
  response.set(http::field::access_control_max_age, "600");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "OK";
  return response;
}

// A handler as its own coroutine, so that a cancellation reaches its waits on
// the network (the connect of /check-host) and it answers from what it gets
// there instead of failing.
asio::awaitable<Json> run_handler(Handler handler, Json body) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await handler(std::move(body));
}

asio::awaitable<Response> serve_route(const Request& request, const Route& route, asio::cancellation_slot stop) {
  Json body;
  if (route.model != nullptr) {
    auto content_type = request.find(http::field::content_type);
    if (content_type == request.end() || !is_json_content_type(content_type->value())) {
      co_return error_response(request, http::status::unsupported_media_type,
                               "Request body must be sent with Content-Type: application/json");
    }
    auto parsed = json::parse(request.body());
    if (!parsed) {
      co_return json_response(request, http::status::unprocessable_entity, validation_error_body({invalid_json_issue()}));
    }
    auto validated = validate(*route.model, *parsed);
    if (auto* issues = std::get_if<std::vector<ValidationIssue>>(&validated)) {
      co_return json_response(request, http::status::unprocessable_entity, validation_error_body(*issues));
    }
    body = std::move(std::get<Json>(validated));
  }
  try {
    auto executor = co_await asio::this_coro::executor;
    Json reply = co_await asio::co_spawn(executor, run_handler(route.handler, std::move(body)),
                                         asio::bind_cancellation_slot(stop, asio::use_awaitable));
    co_return json_response(request, http::status::ok, reply);
  } catch (const std::exception& failure) {
    std::cerr << "[local-api] " << route.path << " failed: " << failure.what() << std::endl;
  }
  co_return error_response(request, http::status::internal_server_error, "Internal Server Error");
}

asio::awaitable<Response> route_request(const Request& request, asio::cancellation_slot stop) {
  const auto path = target_path(request.target());
  if (path == OPENAPI_PATH && request.method() == http::verb::get) {
    static const std::string document = json::dump_wire(openapi_document());
    Response response(http::status::ok, request.version());
    response.set(http::field::content_type, "application/json");
    response.body() = document;
    co_return response;
  }
  const Route* same_path = nullptr;
  for (const Route& route : routes()) {
    if (route.path != path) continue;
    if (route.method == request.method()) co_return co_await serve_route(request, route, stop);
    same_path = &route;
  }
  if (same_path == nullptr && path != OPENAPI_PATH) co_return error_response(request, http::status::not_found, "Not Found");
  Response response = error_response(request, http::status::method_not_allowed, "Method Not Allowed");
  response.set(http::field::allow, same_path != nullptr ? http::to_string(same_path->method) : "GET");
  co_return response;
}

// The refusal of a request that names a host other than this loopback server
// (a rebound name) or comes from a page of a foreign origin; such answers
// carry no cross-origin grant.
std::optional<Response> refuse_foreign(const Request& request, const OriginPolicy& policy) {
  auto host = request.find(http::field::host);
  if (host == request.end() || !is_loopback_host_header(host->value())) {
    return error_response(request, http::status::forbidden, "Host not allowed");
  }
  if (auto origin = request.find(http::field::origin); origin != request.end() && !policy.allows(origin->value())) {
    return error_response(request, http::status::forbidden, "Origin not allowed");
  }
  return std::nullopt;
}

// The same cross-origin headers on every answer to an allowed origin, the
// refusals included, so that a page reads the error instead of an opaque
// network failure.
void add_cross_origin_headers(Response& response, const Request& request, const OriginPolicy& policy) {
  if (auto origin = request.find(http::field::origin); origin != request.end() && policy.allows(origin->value())) {
    grant(response, origin->value());
  }
  response.set(http::field::vary, "Origin");
}

// The answer to a request that is not read to its end: `status` after the
// Host and Origin checks, with the cross-origin headers, and the connection
// closed after it. `header` is the request's header, when it could be read.
Response refuse_unread(const std::optional<Request>& header, const OriginPolicy& policy, http::status status,
                       std::string_view detail) {
  static const Request unknown;
  const Request& request = header ? *header : unknown;
  std::optional<Response> foreign;
  if (header) foreign = refuse_foreign(request, policy);
  Response response = foreign ? std::move(*foreign) : error_response(request, status, detail);
  if (!foreign) add_cross_origin_headers(response, request, policy);
  response.keep_alive(false);
  return response;
}

}  // namespace

asio::awaitable<Response> respond(const Request& request, const OriginPolicy& policy, asio::cancellation_slot stop) {
  if (auto refusal = refuse_foreign(request, policy)) co_return std::move(*refusal);
  Response response;
  // Not a conditional expression: g++ 12 miscompiles a co_await inside one.
  if (is_preflight(request)) {
    response = preflight_response(request, request[http::field::origin]);
  } else {
    response = co_await route_request(request, stop);
  }
  add_cross_origin_headers(response, request, policy);
  co_return response;
}

// What the server shares between its threads: the loop, the acceptor, and the
// connections that stop() has to reach.
struct LocalApiServer::State {
  State(ServerOptions options_in)
      : options(std::move(options_in)), policy(options.relay_base_url), io(options.threads), acceptor(io) {}

  struct Connection {
    beast::tcp_stream stream;
    // Touched on the connection's strand only.
    bool idle = false;                      // waiting for the next request
    asio::cancellation_signal stop_signal;  // ends the running handler's network waits
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  };

  // Whether an answer carries its body: an answer to HEAD announces the
  // length of its body but sends none, or the next answer on the connection
  // would be read from its bytes.
  enum class Payload { Full, HeadersOnly };

  ServerOptions options;
  OriginPolicy policy;
  asio::io_context io;
  tcp::acceptor acceptor;
  // The acceptor is used by the accept loop and closed by the stop: on one strand.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(io);
  std::atomic<bool> stopping = false;
  // Holds run() until the stop has been carried out on the event loop.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  std::mutex mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
      if (stopping) co_return;
      if (error) {
        if (error == asio::error::operation_aborted) co_return;
        continue;  // a connection that failed before it was accepted
      }
      auto connection = std::make_shared<Connection>(tcp::socket(std::move(socket)));
      auto executor = connection->stream.get_executor();
      asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex);
      connections[connection.get()] = connection;
    }
    try {
      if (co_await admit(*connection)) co_await serve_requests(*connection);
    } catch (const std::exception& failure) {
      std::cerr << "[local-api] connection failed: " << failure.what() << std::endl;
    }
    {
      std::lock_guard lock(mutex);
      connections.erase(connection.get());
    }
    boost::system::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection->stream.socket().close(ignored);
  }

  // The API runs commands, ssh and rsync with the rights of the account that
  // started it, so only that account's programs may use it: any other client
  // gets 403 before a byte of its request is read, and the log names the
  // connection, never what it sent.
  asio::awaitable<bool> admit(Connection& connection) {
    boost::system::error_code remote_error;
    boost::system::error_code local_error;
    const tcp::endpoint client = connection.stream.socket().remote_endpoint(remote_error);
    const tcp::endpoint server = connection.stream.socket().local_endpoint(local_error);
    if (remote_error || local_error) co_return false;  // the client has gone already
    const PeerOwner owner = find_peer_owner(client, server);
    if (owner.same_user) co_return true;
    std::cerr << "[local-api] refused a connection from " << client << ": its socket belongs to " << owner.description
              << std::endl;
    Response response =
        error_response(Request{}, http::status::forbidden, "Client not allowed: this API serves only its own account");
    response.keep_alive(false);
    co_await write(connection, std::move(response), Payload::Full);
    co_await linger(connection);
    co_return false;
  }

  asio::awaitable<void> serve_requests(Connection& connection) {
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_BODY_BYTES);
      connection.idle = true;
      connection.stream.expires_after(IDLE_TIMEOUT);
      auto [read_error, read_bytes] =
          co_await http::async_read(connection.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      connection.idle = false;
      if (read_error == http::error::end_of_stream || read_error == asio::error::operation_aborted ||
          read_error == beast::error::timeout || read_error == asio::error::connection_reset) {
        co_return;
      }
      if (read_error) {
        // Too large or not readable as HTTP: answered without reading the
        // rest, after which the connection ends.
        // A length above the limit is refused as soon as the header ends, so
        // the header is complete then even though the parser has not moved on.
        const bool too_large = read_error == http::error::body_limit;
        std::optional<Request> header;
        if (parser.is_header_done() || too_large) header.emplace(parser.get().base());
        Response response = refuse_unread(header, policy,
                                          too_large ? http::status::payload_too_large : http::status::bad_request,
                                          too_large ? "Request body too large" : "Bad Request");
        co_await write(connection, std::move(response), payload_for(header ? header->method() : http::verb::get));
        co_await linger(connection);
        co_return;
      }
      Request request = parser.release();
      Response response;
      // The stop's cancellation is emitted on this strand, so it comes either
      // before this test (the request is refused) or once the handler's
      // cancellation slot is connected (the handler is cut short).
      if (stopping) {
        response = error_response(request, http::status::service_unavailable, "Server is stopping");
      } else {
        connection.stream.expires_never();  // a handler may run as long as its time-out
        response = co_await respond(request, policy, connection.stop_signal.slot());
      }
      response.keep_alive(request.keep_alive() && !stopping);
      const bool keep_alive = response.keep_alive();
      const bool written = co_await write(connection, std::move(response), payload_for(request.method()));
      if (!written || !keep_alive) co_return;
    }
  }

  static Payload payload_for(http::verb method) {
    return method == http::verb::head ? Payload::HeadersOnly : Payload::Full;
  }

  asio::awaitable<bool> write(Connection& connection, Response response, Payload payload) {
    response.prepare_payload();
    if (payload == Payload::HeadersOnly) response.body().clear();
    connection.stream.expires_after(WRITE_TIMEOUT);
    auto [error, written] = co_await http::async_write(connection.stream, response, asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }

  // After an answer that left part of the request unread: ends our side, then
  // reads and drops what the client still sends, up to LINGER_BYTES or
  // LINGER_TIME. Closing with unread data would make the kernel reset the
  // connection, and a reset can destroy the answer before the client reads it
  // (or break the client's own send first).
  asio::awaitable<void> linger(Connection& connection) {
    boost::system::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection.stream.expires_after(LINGER_TIME);
    std::vector<char> sink(64 * 1024);
    for (std::size_t drained = 0; drained < LINGER_BYTES;) {
      auto [error, count] =
          co_await connection.stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (error) break;
      drained += count;
    }
  }

  // Called from any thread, a signal watcher's included, whose caller may
  // destroy the server as soon as run() returns: so this only posts the stop
  // to the event loop, which runs (kept busy by keep_running) until the stop
  // is done there.
  void stop() {
    if (stopping.exchange(true)) return;
    asio::post(io, [this] { stop_on_loop(); });
  }

  void stop_on_loop() {
    process::cancel_runs(io);
    asio::post(accept_strand, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      for (auto& [key, weak] : connections) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      }
    }
    // A connection waiting for its next request is closed. One that is
    // answering gets its handler's waits cut short (its processes are ending
    // through cancel_runs above), writes the answer, and then ends.
    for (auto& connection : open) {
      asio::post(connection->stream.get_executor(), [connection] {
        if (connection->idle) connection->stream.socket().cancel();
        connection->stop_signal.emit(asio::cancellation_type::terminal);
      });
    }
    keep_running.reset();
  }
};

LocalApiServer::LocalApiServer(ServerOptions options) {
  if (!is_loopback_listen_host(options.host)) {
    throw std::invalid_argument("refusing to serve on " + options.host +
                                ": the local API listens on a loopback address only (127.0.0.1, ::1 or localhost)");
  }
  std::string address_text = options.host;
  for (char& c : address_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (address_text == "localhost") address_text = "127.0.0.1";
  const tcp::endpoint endpoint(asio::ip::make_address(address_text), options.port);
  state_ = std::make_shared<State>(std::move(options));
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

LocalApiServer::~LocalApiServer() = default;

unsigned short LocalApiServer::port() const { return state_->acceptor.local_endpoint().port(); }

void LocalApiServer::run() {
  auto state = state_;
  asio::co_spawn(state->accept_strand, state->accept_loop(), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 1; i < state->options.threads; ++i) threads.emplace_back([state] { state->io.run(); });
  state->io.run();
  for (auto& thread : threads) thread.join();
  process_threads().wait_idle();
}

void LocalApiServer::stop() { state_->stop(); }

}  // namespace norvane::localapi
