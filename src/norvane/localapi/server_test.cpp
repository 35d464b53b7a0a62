#include "norvane/localapi/server.h"

#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "norvane/localapi/handlers.h"
#include "norvane/localapi/routes.h"
#include "norvane/text/quote.h"
#include "support/http_client.h"
#include "support/scoped_env.h"

namespace norvane::localapi {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using json::Json;
using testing::HttpCall;
using testing::HttpReply;
using testing::http_call;
using testing::post_json;

class LocalApiServerTest : public ::testing::Test {
 protected:
  unsigned short port() const { return api_.port(); }
  /// A /shell command that leaves a marker file behind when it runs.
  std::string touch_command() const { return "touch " + text::shell_quote(marker().string()); }
  fs::path marker() const { return dir_.path() / "ran"; }

  testing::TempDir dir_;
  testing::ServedLocalApi api_;
};

TEST_F(LocalApiServerTest, StatusAnswersTheFourFixedKeys) {
  auto reply = http_call(port(), {http::verb::get, "/status"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"status":"ok","version":"0.1.0","name":"Norvane Connector","message":"Connector is running"})");
}

TEST_F(LocalApiServerTest, ShellRepliesWithoutCommandKey) {
  auto reply = post_json(port(), "/shell", {{"command", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":false,"returncode":3,"stdout":"out\n","stderr":"err\n"})");

  auto silent = post_json(port(), "/shell", {{"command", "sleep 30"}, {"timeout", 1}});
  EXPECT_EQ(silent.body, R"({"ok":false,"returncode":-1,"stdout":"","stderr":"Command timed out"})");
  // Long enough for a login shell to start on a busy machine and print.
  auto talkative = post_json(port(), "/shell", {{"command", "echo before; echo warn >&2; sleep 30"}, {"timeout", 5}});
  EXPECT_EQ(talkative.body, R"({"ok":false,"returncode":-1,"stdout":"before\n","stderr":"warn\n"})");
}

TEST_F(LocalApiServerTest, CheckHostReportsReachability) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int open_port = listening.local_endpoint().port();
  auto reachable = post_json(port(), "/check-host", {{"host", "127.0.0.1"}, {"port", open_port}, {"timeout", 2.5}});
  EXPECT_EQ(reachable.body, R"({"ok":true,"reachable":true,"host":"127.0.0.1","port":)" + std::to_string(open_port) + "}");

  int closed_port = 0;
  {
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = closed.local_endpoint().port();
  }
  for (const Json& body : {Json{{"host", "127.0.0.1"}, {"port", closed_port}},
                           Json{{"host", "no-such-host.invalid"}, {"port", 22}, {"timeout", 5}},
                           Json{{"host", "127.0.0.1"}, {"port", 70000}}}) {
    auto reply = post_json(port(), "/check-host", body).json();
    EXPECT_EQ(reply["ok"], false) << body;
    EXPECT_EQ(reply["reachable"], false) << body;
    EXPECT_EQ(reply["host"], body["host"]);
    EXPECT_EQ(reply["port"], body["port"]);
    ASSERT_TRUE(reply["error"].is_string());
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_EQ(reply.size(), 5u);
  }
  // Port 22 by default; whatever the answer, it names the port it tried.
  EXPECT_EQ(post_json(port(), "/check-host", {{"host", "127.0.0.1"}}).json()["port"], 22);
}

// Requests the HTTP layer refuses: each gets its status and a JSON body, and
// nothing runs.
TEST_F(LocalApiServerTest, RefusedRequestsRunNothing) {
  const std::string touch = Json{{"command", touch_command()}}.dump();
  struct Case {
    const char* what;
    HttpCall call;
    int status;
  };
  const Case cases[] = {
      {"unknown path", {http::verb::post, "/nope", touch, {{"Content-Type", "application/json"}}}, 404},
      {"wrong method", {http::verb::get, "/shell"}, 405},
      {"wrong method with body", {http::verb::put, "/shell", touch, {{"Content-Type", "application/json"}}}, 405},
      {"post to status", {http::verb::post, "/status", touch, {{"Content-Type", "application/json"}}}, 405},
      {"text/plain", {http::verb::post, "/shell", touch, {{"Content-Type", "text/plain"}}}, 415},
      {"form", {http::verb::post, "/shell", touch, {{"Content-Type", "application/x-www-form-urlencoded"}}}, 415},
      {"no content type", {http::verb::post, "/shell", touch, {}}, 415},
      {"not JSON", {http::verb::post, "/shell", "{command: 1", {{"Content-Type", "application/json"}}}, 422},
      {"not an object", {http::verb::post, "/shell", "[" + touch + "]", {{"Content-Type", "application/json"}}}, 422},
      {"wrong type", {http::verb::post, "/shell", R"({"command": "touch x", "timeout": "5"})",
                      {{"Content-Type", "application/json"}}}, 422},
      {"foreign host", {http::verb::post, "/shell", touch,
                        {{"Content-Type", "application/json"}, {"Host", "attacker.example:8765"}}}, 403},
      {"foreign origin", {http::verb::post, "/shell", touch,
                          {{"Content-Type", "application/json"}, {"Origin", "https://attacker.example"}}}, 403},
      {"foreign origin simple post", {http::verb::post, "/shell", touch,
                                      {{"Content-Type", "text/plain"}, {"Origin", "http://127.0.0.1:8081"}}}, 403},
  };
  for (const auto& c : cases) {
    auto reply = http_call(port(), c.call);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.header("content-type"), "application/json") << c.what;
    EXPECT_TRUE(reply.json().contains("detail")) << c.what;
  }
  EXPECT_FALSE(fs::exists(marker()));
}

// The answer comes as soon as the announced length is known to be too
// large: the 100 MB are never sent, let alone read.
TEST_F(LocalApiServerTest, OversizedBodyIs413) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
  const std::string head = "POST /shell HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 104857600\r\n\r\n{\"command\": \"" + touch_command() + "\", \"x\": \"";
  boost::asio::write(socket, boost::asio::buffer(head));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  EXPECT_EQ(response.result_int(), 413u);
  EXPECT_EQ(response.body(), R"({"detail":"Request body too large"})");

  // A body just under the limit is read and served.
  std::string fits = R"({"command": "true", "pad": ")" + std::string(MAX_BODY_BYTES - 64, 'x') + "\"}";
  EXPECT_EQ(http_call(port(), {http::verb::post, "/shell", fits, {{"Content-Type", "application/json"}}}).status, 200);
  EXPECT_FALSE(fs::exists(marker()));
}

// A client that goes on sending its oversized body after the 413 has come
// (as a client does that writes the body in parts) can send all of it and
// then read the answer: the server reads and drops the rest instead of
// closing on it, which would reset the connection and break the send.
TEST_F(LocalApiServerTest, OversizedBodyIsAnsweredWhileTheClientStillSends) {
  const std::string rest(2 * 1024 * 1024, 'x');
  const std::string head = "POST /shell HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(rest.size() + 64) + "\r\n\r\n{\"command\": \"" +
                           touch_command() + "\", \"x\": \"";
  for (int i = 0; i < 20; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    boost::asio::write(socket, boost::asio::buffer(head));
    char first = 0;
    ASSERT_EQ(::recv(socket.native_handle(), &first, 1, MSG_PEEK), 1);  // the answer has come
    boost::system::error_code send_error;
    boost::asio::write(socket, boost::asio::buffer(rest), send_error);
    EXPECT_FALSE(send_error) << "POST " << i << ": " << send_error.message();
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::system::error_code read_error;
    http::read(socket, buffer, response, read_error);
    ASSERT_FALSE(read_error) << "POST " << i << ": " << read_error.message();
    EXPECT_EQ(response.result_int(), 413u);
    EXPECT_FALSE(response.keep_alive());
    EXPECT_EQ(response.body(), R"({"detail":"Request body too large"})");
  }
  EXPECT_FALSE(fs::exists(marker()));
}

/// Sends `raw` on a fresh connection and reads one answer (read as an answer
/// to HEAD when `first_is_head`) and, when `expect_next`, the answer after it
/// on the same connection.
struct RawExchange {
  http::response<http::string_body> answer;
  std::optional<http::response<http::string_body>> next;
};
RawExchange exchange_raw(unsigned short port, const std::string& raw, bool first_is_head = false,
                         bool expect_next = false) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(raw));
  boost::beast::flat_buffer buffer;
  RawExchange result;
  http::response_parser<http::string_body> first;
  first.skip(first_is_head);
  http::read(socket, buffer, first);
  result.answer = first.release();
  if (expect_next) {
    http::response_parser<http::string_body> next;
    http::read(socket, buffer, next);
    result.next = next.release();
  }
  return result;
}

// Refusals to an allowed origin carry the same cross-origin headers as a
// success, so that its page reads the error instead of an opaque failure.
TEST_F(LocalApiServerTest, RefusalsToAnAllowedOriginCarryTheGrant) {
  const std::string origin = "https://relay.norvane.example";
  const std::string head = "POST /shell HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin + "\r\n";
  struct Case {
    const char* what;
    std::string raw;
    unsigned status;
  };
  const std::string too_large = std::string(MAX_BODY_BYTES + 1, 'x');
  auto hex = [](std::size_t n) {
    std::ostringstream text;
    text << std::hex << n;
    return text.str();
  };
  const Case cases[] = {
      {"bad chunk", head + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"too large by length", head + "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n{", 413},
      {"too large in chunks", head + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                  hex(too_large.size()) + "\r\n" + too_large +
                                  "\r\n0\r\n\r\n", 413},
      {"text/plain", head + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"missing field", head + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 422},
  };
  for (const auto& c : cases) {
    const auto answer = exchange_raw(port(), c.raw).answer;
    EXPECT_EQ(answer.result_int(), c.status) << c.what;
    EXPECT_EQ(answer[http::field::access_control_allow_origin], origin) << c.what;
    EXPECT_EQ(answer[http::field::access_control_allow_credentials], "true") << c.what;
    EXPECT_EQ(answer[http::field::vary], "Origin") << c.what;
  }
  // A foreign origin's oversized request is refused as foreign, with no grant.
  const auto foreign = exchange_raw(port(), "POST /shell HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                                            "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n{")
                           .answer;
  EXPECT_EQ(foreign.result_int(), 403u);
  EXPECT_EQ(foreign[http::field::access_control_allow_origin], "");
}

// An answer to HEAD has no body, so the next answer on a kept connection is
// read from its own first byte.
TEST_F(LocalApiServerTest, HeadAnswersCarryNoBody) {
  for (const char* target : {"/shell", "/status", "/nope", "/openapi.json"}) {
    const std::string raw = "HEAD " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                            "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto exchange = exchange_raw(port(), raw, true, true);
    EXPECT_NE(exchange.answer.result_int(), 200u) << target;  // HEAD is not one of the API's methods
    EXPECT_EQ(exchange.answer.body(), "") << target;
    ASSERT_TRUE(exchange.next.has_value());
    EXPECT_EQ(exchange.next->result_int(), 200u) << target;
    EXPECT_EQ(Json::parse(exchange.next->body())["status"], "ok") << target;
  }
}

// The description and the validation come from one table: every field the
// description calls required is refused when absent, and nothing else is.
TEST_F(LocalApiServerTest, OpenApiDescribesWhatIsValidated) {
  auto reply = http_call(port(), {http::verb::get, "/openapi.json"});
  ASSERT_EQ(reply.status, 200);
  Json document = reply.json();
  EXPECT_EQ(document["info"], (Json{{"title", "Norvane Connector"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(document["openapi"].get<std::string>().starts_with("3."));
  std::set<std::string> paths;
  for (auto& [path, operations] : document["paths"].items()) {
    paths.insert(path);
    if (!operations.contains("post")) continue;
    const std::string ref = operations["post"]["requestBody"]["content"]["application/json"]["schema"]["$ref"];
    const Json& schema = document["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
    auto answer = post_json(port(), path, Json::object());
    ASSERT_EQ(answer.status, 422) << path;
    std::set<std::string> refused;
    const Json problems = answer.json();
    for (const auto& issue : problems["detail"]) refused.insert(issue["loc"][1].get<std::string>());
    EXPECT_EQ(refused, schema["required"].get<std::set<std::string>>()) << path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/status", "/check-host", "/shell", "/ssh-run", "/rsync-upload",
                                          "/rsync-download", "/slurm-submit", "/slurm-status", "/slurm-cancel",
                                          "/tail-log"}));
  EXPECT_EQ(document["components"]["schemas"]["TailLogRequest"]["properties"]["nlines"],
            (Json{{"type", "integer"}, {"description", "lines to show, 1 to 500"}, {"default", 120}}));
}

TEST_F(LocalApiServerTest, CrossOriginGrantsOnlyAllowedOrigins) {
  for (const char* origin : {"http://127.0.0.1:8080", "http://localhost:8080", "https://relay.norvane.example"}) {
    auto preflight = http_call(port(), {http::verb::options, "/shell", "",
                                        {{"Origin", origin},
                                         {"Access-Control-Request-Method", "PATCH"},
                                         {"Access-Control-Request-Headers", "content-type,x-custom-thing"}}});
    EXPECT_EQ(preflight.status, 200) << origin;
    EXPECT_EQ(preflight.header("access-control-allow-origin"), origin);
    EXPECT_EQ(preflight.header("access-control-allow-credentials"), "true");
    EXPECT_NE(preflight.header("access-control-allow-methods").find("PATCH"), std::string::npos);
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type,x-custom-thing");
    EXPECT_EQ(preflight.header("vary"), "Origin");

    auto status = http_call(port(), {http::verb::get, "/status", "", {{"Origin", origin}}});
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.header("access-control-allow-origin"), origin);
    EXPECT_EQ(status.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(status.header("vary"), "Origin");
  }
  // The relay host under plain http is refused like any other origin: a
  // page there could be altered by anyone on the user's network path.
  const std::string touch = Json{{"command", touch_command()}}.dump();
  for (const char* origin : {"http://relay.norvane.example", "http://127.0.0.1:8081", "null",
                             "https://relay.norvane.example.attacker.example"}) {
    for (const HttpCall& call :
         {HttpCall{http::verb::options, "/shell", "", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}}},
          HttpCall{http::verb::get, "/status", "", {{"Origin", origin}}},
          HttpCall{http::verb::post, "/shell", touch, {{"Origin", origin}, {"Content-Type", "application/json"}}}}) {
      auto reply = http_call(port(), call);
      EXPECT_EQ(reply.status, 403) << origin;
      EXPECT_EQ(reply.header("access-control-allow-origin"), "") << origin;
      EXPECT_EQ(reply.header("access-control-allow-credentials"), "") << origin;
    }
  }
  EXPECT_FALSE(fs::exists(marker()));
  auto plain = http_call(port(), {http::verb::get, "/status"});
  EXPECT_EQ(plain.header("access-control-allow-origin"), "");
  EXPECT_EQ(plain.header("vary"), "Origin");
}

// More long runs than any fixed worker pool holds wait side by side, and
// /status answers meanwhile: the last request releases all the others.
TEST_F(LocalApiServerTest, LongRunsDoNotHoldUpOtherRequests) {
  const fs::path release = dir_.path() / "release";
  const std::string wait_for_release =
      "for i in $(seq 300); do [ -e " + text::shell_quote(release.string()) + " ] && exit 0; sleep 0.1; done; exit 7";
  std::vector<std::future<Json>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return post_json(port(), "/shell", {{"command", wait_for_release}, {"timeout", 60}}).json();
    }));
  }
  for (auto& run : waiting) {
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  }
  EXPECT_EQ(http_call(port(), {http::verb::get, "/status"}).status, 200);
  auto releasing = post_json(port(), "/shell", {{"command", "touch " + text::shell_quote(release.string())}});
  EXPECT_EQ(releasing.json()["ok"], true);
  for (auto& run : waiting) EXPECT_EQ(run.get(), (Json{{"ok", true}, {"returncode", 0}, {"stdout", ""}, {"stderr", ""}}));
}

/// True when a socket of this machine is trying to connect to 127.0.0.1:`port`
/// (state SYN-SENT in the kernel's table).
bool connecting_to(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == wanted && state == "02") return true;
  }
  return false;
}

// A stop ends what the requests in progress wait for, a command's process
// group and a connection attempt of /check-host, and each still gets its
// answer.
TEST(LocalApiServerStopTest, EndsTheWorkInProgressAndAnswersIt) {
  // A listener with a full queue: further connection attempts get no answer.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor full(io);
  full.open(boost::asio::ip::tcp::v4());
  full.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  const unsigned short full_port = full.local_endpoint().port();
  boost::asio::ip::tcp::socket filler(io);
  filler.connect(full.local_endpoint());

  testing::TempDir dir;
  const fs::path started = dir.path() / "started";
  auto api = std::make_unique<testing::ServedLocalApi>();
  const unsigned short port = api->port();
  auto command = std::async(std::launch::async, [&] {
    return post_json(port, "/shell",
                     {{"command", "touch " + text::shell_quote(started.string()) + "; sleep 600"}, {"timeout", 900}});
  });
  auto check = std::async(std::launch::async, [&] {
    return post_json(port, "/check-host", {{"host", "127.0.0.1"}, {"port", full_port}, {"timeout", 900}});
  });
  for (int i = 0; i < 400 && !(fs::exists(started) && connecting_to(full_port)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(started));
  ASSERT_TRUE(connecting_to(full_port));

  api->stop();
  const HttpReply stopped = command.get();
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.json(), (Json{{"ok", false}, {"returncode", -SIGTERM}, {"stdout", ""}, {"stderr", COMMAND_STOPPED}}));
  const Json unreachable = check.get().json();
  EXPECT_EQ(unreachable["ok"], false) << unreachable;
  EXPECT_EQ(unreachable["reachable"], false) << unreachable;
  api.reset();  // returns once every connection and process has ended
}

TEST(LocalApiServerStopTest, AStopFromAnotherThreadMayMeetTheServersEnd) {
  // As with a signal watcher: another thread stops the server, and the server
  // is destroyed as soon as run() returns, perhaps while stop() still runs.
  // Idle clients give the stop some work.
  for (int round = 0; round < 100; ++round) {
    ServerOptions options;
    options.port = 0;
    options.relay_base_url = "https://relay.norvane.example";
    auto server = std::make_unique<LocalApiServer>(options);
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
    }
    std::thread stopper([raw = server.get()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      raw->stop();
    });
    server->run();
    server.reset();
    stopper.join();
  }
}

TEST(LocalApiServerOptionsTest, RefusesNonLoopbackHosts) {
  for (const char* host : {"0.0.0.0", "::", "192.0.2.1", "example.com"}) {
    ServerOptions options;
    options.host = host;
    options.port = 0;
    options.relay_base_url = "https://relay.norvane.example";
    EXPECT_THROW(LocalApiServer{options}, std::invalid_argument) << host;
  }
}

}  // namespace
}  // namespace norvane::localapi
