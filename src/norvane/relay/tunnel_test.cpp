// Tunnels through a running session: the fake relay asks for them on the
// control socket and carries their bytes on data sockets; the private services
// are real TCP servers on loopback.
#include "norvane/relay/tunnel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <random>

#include "support/connect_proxy.h"
#include "support/fake_relay.h"
#include "support/scoped_env.h"
#include "support/tcp_service.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;
using Behaviour = TcpService::Behaviour;

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

/// A port on loopback where nothing listens.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string tunnel_open(const Json& tunnel_id, const std::string& endpoint, const std::string& purpose = "test") {
  Json message;
  message["type"] = "tunnel-open";
  message["tunnel_id"] = tunnel_id;
  message["purpose"] = purpose;
  message["endpoint"] = endpoint;
  return json::dump_wire(message);
}

/// A connected connector whose allow-list names loopback services under the
/// purpose "test".
struct TunnelRig {
  TcpService echo{Behaviour::Echo};
  TcpService closing{Behaviour::CloseAtOnce};
  TcpService held{Behaviour::HoldUnread};
  SilentListener silent;
  RelayServer relay{RelayServer::Options{}};
  ConsoleCapture console;
  EventLog events;
  std::unique_ptr<ConnectorThread> connector;
  std::shared_ptr<Peer> control;

  explicit TunnelRig(RelayServer::Options relay_options = {}) : relay(relay_options) {
    relay.add_session("s1", "secret-1");
    auto options = options_for(relay);
    options.on_event = events.sink();
    options.tunnels.connect_timeout = 1s;
    // Hundreds of data sockets open at once on a busy machine.
    options.timeouts.handshake = 10s;
    options.timeouts.connect_step = 15s;
    // A thousand closing handshakes at once on a busy machine.
    options.timeouts.close_wait = 20s;
    options.tunnels.targets = {
        {{"test", "echo"}, echo.target()},
        {{"test", "closing"}, closing.target()},
        {{"test", "held"}, held.target()},
        {{"test", "silent"}, relay::TunnelTarget{"127.0.0.1", silent.port()}},
        {{"test", "refused"}, relay::TunnelTarget{"127.0.0.1", closed_port()}},
        {{"test", "unconfirmed"}, std::nullopt},
        // A name that only a proxy would "reach": the test proxy sends every
        // tunnel to loopback, whatever host it names.
        {{"test", "named"}, relay::TunnelTarget{"licence.test", echo.target().port}},
    };
    connector = std::make_unique<ConnectorThread>(options);
    control = relay.next_control(PATIENCE);
  }

  void authenticate() {
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(control->first_message(PATIENCE).has_value());
    ASSERT_TRUE(console.wait_for("authenticated"));
    // The event follows the console line; later cases count events from here.
    ASSERT_TRUE(events.wait_for("websocket-connected"));
  }

  /// Asks for a tunnel and gives its data socket, once authenticated.
  std::shared_ptr<Peer> open(const Json& tunnel_id, const std::string& endpoint = "echo") {
    control->send_text(tunnel_open(tunnel_id, endpoint));
    auto data = relay.next_data(PATIENCE);
    EXPECT_NE(data, nullptr) << "no data socket for tunnel " << tunnel_id;
    if (!data) return nullptr;
    auto auth = data->first_message(PATIENCE);
    EXPECT_TRUE(auth.has_value());
    if (auth) {
      EXPECT_EQ(auth->data, json::dump_wire(Json{{"type", "tunnel-data-auth"}, {"secret", "secret-1"},
                                                 {"tunnel_id", tunnel_id}}));
    }
    return data;
  }
};

/// Receives binary frames until `size` bytes have come; checks each frame's size.
std::string receive_bytes(Peer& data, std::size_t size) {
  std::string received;
  while (received.size() < size) {
    auto frame = data.receive(PATIENCE);
    if (!frame) break;
    EXPECT_FALSE(frame->text);
    EXPECT_GE(frame->data.size(), 1u);
    EXPECT_LE(frame->data.size(), relay::TUNNEL_READ_CHUNK_SIZE);
    received += frame->data;
  }
  return received;
}

TEST(Tunnel, CarriesBytesUnchangedBothWays) {
  TunnelRig rig;
  rig.authenticate();
  auto data = rig.open(7);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->target(), "/connector/tunnel-data/s1");

  // Frames of many sizes, a 16 MiB one among them; text and empty frames in
  // between are skipped.
  const std::string stream = random_bytes(40 * 1024 * 1024, 1);
  const std::size_t sizes[] = {1, 65536, 65537, 16 * 1024 * 1024, 3, 1024 * 1024, 100'000};
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < stream.size(); ++i) {
    const std::size_t size = std::min(sizes[i % std::size(sizes)], stream.size() - offset);
    data->send_binary(stream.substr(offset, size));
    offset += size;
    if (i % 5 == 0) data->send_text(R"({"type":"ignored"})");
    if (i % 7 == 0) data->send_binary("");
  }
  const std::string echoed = receive_bytes(*data, stream.size());
  EXPECT_EQ(echoed.size(), stream.size());
  EXPECT_TRUE(sha256(echoed) == sha256(stream)) << "the bytes changed on the way";

  EXPECT_EQ(rig.events.events(), (std::vector<std::string>{"websocket-thread-start", "websocket-connected",
                                                           "tunnel-open-start", "tunnel-open-complete"}));
  EXPECT_FALSE(rig.control->receive(200ms).has_value()) << "nothing goes on the control socket for an open tunnel";
}

TEST(Tunnel, ServesTwoHundredTunnelsAtOnce) {
  TunnelRig rig;
  rig.authenticate();
  constexpr int COUNT = 200;
  for (int id = 1; id <= COUNT; ++id) rig.control->send_text(tunnel_open(id, "echo"));
  std::map<int, std::shared_ptr<Peer>> tunnels;
  for (int i = 0; i < COUNT; ++i) {
    auto data = rig.relay.next_data(PATIENCE);
    ASSERT_NE(data, nullptr) << "only " << i << " data sockets";
    auto auth = json::parse(data->first_message(PATIENCE)->data);
    tunnels[auth->at("tunnel_id").get<int>()] = data;
  }
  ASSERT_EQ(tunnels.size(), static_cast<std::size_t>(COUNT));
  for (auto& [id, data] : tunnels) data->send_binary(random_bytes(20'000, id));
  for (auto& [id, data] : tunnels) {
    EXPECT_TRUE(receive_bytes(*data, 20'000) == random_bytes(20'000, id)) << "tunnel " << id;
  }
}

TEST(Tunnel, ConnectionEndClosesEveryTunnelWithANormalClose) {
  TunnelRig rig;
  rig.authenticate();
  constexpr int COUNT = 1000;
  for (int id = 1; id <= COUNT; ++id) rig.control->send_text(tunnel_open(id, "echo"));
  std::vector<std::shared_ptr<Peer>> tunnels;
  for (int i = 0; i < COUNT; ++i) {
    auto data = rig.relay.next_data(PATIENCE);
    ASSERT_NE(data, nullptr) << "only " << i << " data sockets";
    tunnels.push_back(data);
  }
  ASSERT_TRUE(rig.echo.wait_accepted(COUNT));
  // A byte through each tunnel: every one is open at the connector's end too,
  // not still finishing its data socket's handshake.
  for (auto& data : tunnels) data->send_binary("x");
  for (auto& data : tunnels) ASSERT_EQ(receive_bytes(*data, 1), "x");

  // A control message that is not JSON ends the connection as a failure.
  rig.control->send_text("not JSON");
  ASSERT_EQ(rig.control->wait_closed(PATIENCE), 1000);
  // Each peer thread notes its close on its own schedule, so the order in
  // which the relay sees the closes says nothing; the close codes do: a
  // tunnel left to the control socket's end would be dropped, not closed.
  int closed = 0;
  for (auto& data : tunnels) closed += data->wait_closed(PATIENCE) == 1000 ? 1 : 0;
  EXPECT_EQ(closed, COUNT);
  EXPECT_TRUE(rig.echo.wait_ended(COUNT));
}

TEST(Tunnel, EachFailureAnswersWithOneTunnelError) {
  struct Case {
    const char* endpoint;
    const char* error;
    std::vector<std::string> events;
  };
  const std::vector<std::string> dialled = {"tunnel-open-start", "tunnel-open-complete"};
  const Case cases[] = {
      {"unlisted", "This connector has no allow-listed destination for 'test'/'unlisted'.", {}},
      {"unconfirmed", "This connector has no allow-listed destination for 'test'/'unconfirmed'.", {}},
      {"refused", "Could not reach the private service (ConnectionRefused).", dialled},
      {"silent", "Could not reach the private service (TimedOut).", dialled},
  };
  TunnelRig rig;
  rig.authenticate();
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto before = rig.events.events().size();
    rig.control->send_text(tunnel_open(++id, c.endpoint));
    EXPECT_EQ(receive_json(*rig.control).dump(),
              json::dump_wire(Json{{"type", "tunnel-error"}, {"tunnel_id", id}, {"error", c.error}}));
    std::this_thread::sleep_for(50ms);
    auto events = rig.events.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), c.events);
  }
  EXPECT_FALSE(rig.control->receive(300ms).has_value()) << "a second message for one request";
  EXPECT_EQ(rig.relay.next_data(0ms), nullptr);
}

TEST(Tunnel, ServiceIsDialledDirectlyEvenWhenAProxyIsSet) {
  ConnectProxy proxy;
  ScopedEnv http("http_proxy", proxy.url());
  ScopedEnv https("https_proxy", proxy.url());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);
  TunnelRig rig;
  rig.authenticate();
  rig.control->send_text(tunnel_open(1, "named"));
  const Json answer = receive_json(*rig.control);
  ASSERT_TRUE(answer.is_object()) << "no tunnel-error: the tunnel went through the proxy";
  EXPECT_EQ(answer.value("type", ""), "tunnel-error") << answer.dump();
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();
}

TEST(Tunnel, MalformedRequestsAreRefusedAndTheTextStaysJson) {
  struct Case {
    const char* request;
    const char* answer;  // nullptr: the tunnel opens
  };
  const Case cases[] = {
      {R"({"type":"tunnel-open","tunnel_id":1})",
       R"({"type":"tunnel-error","tunnel_id":1,"error":"This connector has no allow-listed destination for ''/''."})"},
      {R"({"type":"tunnel-open","purpose":"test","endpoint":"echo"})",
       R"({"type":"tunnel-error","tunnel_id":null,"error":"This connector has no allow-listed destination for 'test'/'echo'."})"},
      {R"({"type":"tunnel-open","tunnel_id":null,"purpose":"test","endpoint":"echo"})",
       R"({"type":"tunnel-error","tunnel_id":null,"error":"This connector has no allow-listed destination for 'test'/'echo'."})"},
      {R"({"type":"tunnel-open","tunnel_id":"2","purpose":"test","endpoint":"echo"})",
       R"({"type":"tunnel-error","tunnel_id":"2","error":"This connector has no allow-listed destination for 'test'/'echo'."})"},
      {R"({"type":"tunnel-open","tunnel_id":2.5,"purpose":"test","endpoint":"echo"})",
       R"({"type":"tunnel-error","tunnel_id":2.5,"error":"This connector has no allow-listed destination for 'test'/'echo'."})"},
      {R"({"type":"tunnel-open","tunnel_id":1e30,"purpose":"test","endpoint":"echo"})",
       R"({"type":"tunnel-error","tunnel_id":1e+30,"error":"This connector has no allow-listed destination for 'test'/'echo'."})"},
      {R"({"type":"tunnel-open","tunnel_id":3,"purpose":["test"],"endpoint":"echo"})",
       R"({"type":"tunnel-error","tunnel_id":3,"error":"This connector has no allow-listed destination for '[\"test\"]'/'echo'."})"},
      {R"({"type":"tunnel-open","tunnel_id":4,"purpose":"MATLAB-license","endpoint":"primary"})",
       R"({"type":"tunnel-error","tunnel_id":4,"error":"This connector has no allow-listed destination for 'MATLAB-license'/'primary'."})"},
      {R"({"type":"tunnel-open","tunnel_id":5,"purpose":"te'st\"\u0001\n","endpoint":"é\t"})",
       R"({"type":"tunnel-error","tunnel_id":5,"error":"This connector has no allow-listed destination for 'te'st\"\u0001\n'/'\u00e9\t'."})"},
      // A host and port in the request change nothing: only the allow-list decides.
      {R"({"type":"tunnel-open","tunnel_id":6,"purpose":"test","endpoint":"unconfirmed","host":"127.0.0.1","port":1})",
       R"({"type":"tunnel-error","tunnel_id":6,"error":"This connector has no allow-listed destination for 'test'/'unconfirmed'."})"},
      // Blanks and line breaks around the names are trimmed; any integer id serves.
      {R"({"type":"tunnel-open","tunnel_id":-7,"purpose":" test\t","endpoint":"echo\n"})", nullptr},
      {R"({"type":"tunnel-open","tunnel_id":18446744073709551615,"purpose":"test","endpoint":"echo"})", nullptr},
  };
  TunnelRig rig;
  rig.authenticate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    rig.control->send_text(c.request);
    if (c.answer != nullptr) {
      auto answer = rig.control->receive(PATIENCE);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->data, c.answer);
      EXPECT_TRUE(json::parse(answer->data).has_value());
    } else {
      auto data = rig.relay.next_data(PATIENCE);
      ASSERT_NE(data, nullptr);
      data->send_binary("ping");
      EXPECT_EQ(receive_bytes(*data, 4), "ping");
    }
  }
}

TEST(Tunnel, RepeatedIdIsIgnoredAndTheOpenTunnelKeepsWorking) {
  TunnelRig rig;
  rig.authenticate();
  auto data = rig.open(5);
  ASSERT_NE(data, nullptr);
  rig.control->send_text(tunnel_open(5, "echo"));
  rig.control->send_text(tunnel_open(5, "refused"));
  EXPECT_EQ(rig.relay.next_data(300ms), nullptr);
  EXPECT_FALSE(rig.control->receive(0ms).has_value());
  data->send_binary("still here");
  EXPECT_EQ(receive_bytes(*data, 10), "still here");
  EXPECT_EQ(rig.echo.accepted(), 1);
}

TEST(Tunnel, EitherEndClosingClosesTheWholeTunnel) {
  TunnelRig rig;
  rig.authenticate();

  // The service closes right after accepting: the data socket gets 1000.
  auto closed_by_service = rig.open(1, "closing");
  ASSERT_NE(closed_by_service, nullptr);
  EXPECT_EQ(closed_by_service->wait_closed(PATIENCE), 1000);

  // The relay closes the data socket: the service's connection ends.
  auto closed_by_relay = rig.open(2, "echo");
  ASSERT_NE(closed_by_relay, nullptr);
  closed_by_relay->close(1000);
  EXPECT_TRUE(rig.echo.wait_ended(1));

  // A frame above the size limit fails the data socket and ends the tunnel.
  auto oversized = rig.open(3, "echo");
  ASSERT_NE(oversized, nullptr);
  oversized->send_binary(std::string(relay::TUNNEL_MAX_RELAY_FRAME + 1, 'x'));
  EXPECT_TRUE(oversized->wait_closed(PATIENCE).has_value());
  EXPECT_TRUE(rig.echo.wait_ended(2));

  // The relay drops the connection without a close frame.
  auto dropped = rig.open(4, "echo");
  ASSERT_NE(dropped, nullptr);
  dropped->drop();
  EXPECT_TRUE(rig.echo.wait_ended(3));

  EXPECT_FALSE(rig.control->receive(200ms).has_value());
}

TEST(Tunnel, AServiceThatDoesNotReadHoldsUpNothingElse) {
  TunnelRig rig;
  rig.authenticate();
  auto stuck = rig.open(1, "held");
  ASSERT_NE(stuck, nullptr);
  const std::string pushed = random_bytes(32 * 1024 * 1024, 2);
  for (std::size_t offset = 0; offset < pushed.size(); offset += 1024 * 1024) {
    stuck->send_binary(pushed.substr(offset, 1024 * 1024));
  }

  // While that tunnel is stuck, another one and the control socket are served.
  auto other = rig.open(2, "echo");
  ASSERT_NE(other, nullptr);
  other->send_binary("other tunnel");
  EXPECT_EQ(receive_bytes(*other, 12), "other tunnel");
  rig.control->send_text(R"({"command_id":1,"command_type":"noop"})");
  EXPECT_EQ(receive_json(*rig.control)["result"]["error"], "Unsupported command_type: noop");

  // Once the service reads, everything arrives in order.
  rig.held.release();
  EXPECT_TRUE(sha256(receive_bytes(*stuck, pushed.size())) == sha256(pushed));
}

TEST(Tunnel, DataSocketThatCannotOpenReleasesTheServiceConnection) {
  RelayServer::Options manual;
  manual.auto_auth = false;
  TunnelRig rig(manual);
  ASSERT_NE(rig.control, nullptr);
  ASSERT_TRUE(rig.control->first_message(PATIENCE).has_value());
  // A session id that makes no URL: the data socket cannot be opened.
  rig.control->send_text(R"({"type":"auth_ok","session_id":"no such id"})");
  ASSERT_TRUE(rig.console.wait_for("authenticated"));
  rig.control->send_text(tunnel_open(9, "echo"));
  EXPECT_EQ(receive_json(*rig.control).dump(),
            R"({"type":"tunnel-error","tunnel_id":9,"error":"Could not reach the relay tunnel data channel (InvalidURI)."})");
  EXPECT_TRUE(rig.echo.wait_accepted(1));  // the service notes the connection on its own thread
  EXPECT_TRUE(rig.echo.wait_ended(1));
  EXPECT_EQ(rig.events.events().back(), "tunnel-open-complete");
}

}  // namespace
}  // namespace norvane::testing
