#include "norvane/relay/pairing.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>

#include "norvane/build_config.h"
#include "norvane/relay/console.h"
#include "norvane/relay/errors.h"
#include "norvane/relay/protocol.h"
#include "norvane/relay/transport.h"
#include "norvane/text/text.h"

namespace norvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

constexpr std::size_t MAX_ANSWER_BODY = 1024 * 1024;

template <class Stream>
asio::awaitable<HttpAnswer> exchange(Stream& stream, const Endpoint& endpoint, const std::string& body) {
  http::request<http::string_body> request{http::verb::post, endpoint.target, 11};
  request.set(http::field::host, endpoint.host_header);
  request.set(http::field::user_agent, std::string("norvane-connector/") + VERSION);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json");
  request.body() = body;
  request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_ec) throw connection_failure(write_ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(MAX_ANSWER_BODY);
  auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_ec) throw connection_failure(read_ec);
  co_return HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

asio::awaitable<HttpAnswer> post_json(std::string url, std::string body,
                                      std::chrono::steady_clock::time_point deadline) {
  const Endpoint endpoint = parse_endpoint(url);
  OpenStream opened = co_await open_stream(endpoint, deadline);
  if (auto* plain = std::get_if<PlainStream>(&opened.stream)) {
    plain->expires_at(deadline);
    co_return co_await exchange(*plain, endpoint, body);
  }
  auto& tls = std::get<TlsStream>(opened.stream);
  beast::get_lowest_layer(tls).expires_at(deadline);
  co_return co_await exchange(tls, endpoint, body);
}

}  // namespace

std::optional<json::Json> pair_session(const std::string& relay, const std::string& pairing_code,
                                       std::chrono::milliseconds limit, const StopFlag* stop,
                                       std::chrono::milliseconds stop_poll) {
  const std::string code = text::trim_blanks(pairing_code);
  if (code.empty()) return std::nullopt;

  json::Json request;
  request["pairing_code"] = code;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The request and, when there is a stop flag, a watcher of it run side by
  // side; whichever ends first ends the loop. (The lambdas outlive the loop:
  // a coroutine reads its captures through its lambda.)
  std::optional<HttpAnswer> finished;
  std::exception_ptr failure;
  asio::io_context io;
  auto send_request = [&]() -> asio::awaitable<void> {
    try {
      finished = co_await post_json(pairing_url(relay), json::dump_wire(request), deadline);
    } catch (...) {
      failure = std::current_exception();
    }
    io.stop();
  };
  auto watch_stop = [&]() -> asio::awaitable<void> {
    co_await wait_until_set(*stop, stop_poll);
    io.stop();
  };
  asio::co_spawn(io, send_request(), asio::detached);
  if (stop != nullptr) asio::co_spawn(io, watch_stop(), asio::detached);
  io.run();
  if (failure) {
    const FailureText text = describe_failure(failure);
    console_line("could not reach relay to pair: " + text.kind + " " + text.detail);
    return std::nullopt;
  }
  if (!finished) return std::nullopt;  // stopped
  HttpAnswer answer = std::move(*finished);

  if (answer.status != 200) return std::nullopt;
  auto body = json::parse(answer.body);
  if (!body) return std::nullopt;
  if (!body->is_object()) throw std::runtime_error("the relay's pairing answer is not a JSON object");
  if (!json::loosely_true(json::find_member(*body, "ok")) ||
      !json::loosely_true(json::find_member(*body, "session_secret"))) {
    return std::nullopt;
  }
  return body;
}

}  // namespace norvane::relay
