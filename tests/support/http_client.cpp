#include "support/http_client.h"

#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace norvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string HttpReply::header(const std::string& lower_case_name) const {
  auto found = headers.find(lower_case_name);
  return found == headers.end() ? std::string() : found->second;
}

json::Json HttpReply::json() const {
  auto parsed = json::parse(body);
  EXPECT_TRUE(parsed.has_value()) << "not JSON: " << body;
  return parsed.value_or(json::Json());
}

HttpReply http_call(unsigned short port, const HttpCall& call) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> request(call.method, call.target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : call.headers) request.set(name, value);
  request.body() = call.body;
  if (!call.body.empty() || call.method == http::verb::post) request.prepare_payload();
  http::write(socket, request);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code error;
  http::read(socket, buffer, parser, error);
  if (error) throw boost::system::system_error(error, "reading the answer");
  const auto& response = parser.get();
  HttpReply reply;
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = response.body();
  return reply;
}

HttpReply post_json(unsigned short port, const std::string& target, const json::Json& body) {
  return http_call(port, {http::verb::post, target, body.dump(), {{"Content-Type", "application/json"}}});
}

namespace {

localapi::ServerOptions loopback_options(std::string relay_base_url) {
  localapi::ServerOptions options;
  options.port = 0;
  options.relay_base_url = std::move(relay_base_url);
  return options;
}

}  // namespace

ServedLocalApi::ServedLocalApi(std::string relay_base_url)
    : server_(loopback_options(std::move(relay_base_url))), port_(server_.port()), thread_([this] { server_.run(); }) {}

ServedLocalApi::~ServedLocalApi() {
  server_.stop();
  thread_.join();
}

}  // namespace norvane::testing
