// Connections through an HTTP CONNECT proxy and with an added CA file: the
// session and the WebSocket client against the fake relay, TLS end to end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/relay/websocket.h"
#include "support/connect_proxy.h"
#include "support/fake_relay.h"
#include "support/scoped_env.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

/// A TLS relay known as relay.test, which only the proxy can reach: the
/// name does not resolve, so a direct connection would fail.
class ProxiedRelay : public ::testing::Test {
 protected:
  ProxiedRelay() : certificates_(TestCertificates::make(dir_.path(), "DNS:relay.test")), relay_(tls_options()) {
    relay_.add_pairing_code("ABCDE-12345", "s1", "secret-1");
  }

  RelayServer::Options tls_options() {
    RelayServer::Options options;
    options.tls = RelayServer::TlsFiles{certificates_.certificate_chain, certificates_.private_key};
    return options;
  }

  std::string relay_url() const { return "https://relay.test:" + std::to_string(relay_.port()); }

  relay::ConnectorOptions pairing_run() const {
    relay::ConnectorOptions run;
    run.relay = relay_url();
    run.pairing_code = "ABCDE-12345";
    run.poll = false;
    run.timeouts = fast_timeouts();
    return run;
  }

  TempDir dir_;
  TestCertificates certificates_;
  RelayServer relay_;
  ScopedEnv trust_{"SSL_CERT_FILE", certificates_.ca_file};
  ScopedEnv upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_proxy_{"no_proxy", std::nullopt};
  ScopedEnv upper_no_proxy_{"NO_PROXY", std::nullopt};
};

TEST_F(ProxiedRelay, PairingControlAndDataSocketsGoThroughTheTunnel) {
  ConnectProxy proxy({.credentials = "j@doe:pa:ss word"});
  ScopedEnv via("https_proxy", proxy.url("j%40doe:pa%3Ass%20word"));
  ConsoleCapture console;
  ConnectorThread connector(pairing_run());
  auto control = relay_.next_control(PATIENCE);
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(console.wait_for("authenticated to session s1")) << ::testing::PrintToString(console.lines());
  ASSERT_EQ(relay_.pairing_requests().size(), 1u);

  // A data socket opens through the same transport.
  boost::asio::io_context io;
  relay::WebSocketClient data(io.get_executor());
  // The coroutine keeps references to its arguments until it has run.
  const std::string data_url = "wss://relay.test:" + std::to_string(relay_.port()) + "/connector/tunnel-data/t1";
  const relay::WebSocketOptions data_options;
  auto opened = boost::asio::co_spawn(io, data.connect(data_url, data_options), boost::asio::use_future);
  io.run();
  EXPECT_NO_THROW(opened.get());
  EXPECT_NE(relay_.next_data(PATIENCE), nullptr);

  EXPECT_EQ(proxy.tunnels(), 3);
  for (const auto& head : proxy.requests()) {
    EXPECT_TRUE(head.starts_with("CONNECT relay.test:" + std::to_string(relay_.port()) + " HTTP/1.1\r\n")) << head;
  }
  for (const auto& line : console.lines()) EXPECT_EQ(line.find("pa:ss"), std::string::npos) << line;
  connector.stop_flag().set();
  EXPECT_TRUE(connector.wait_finished());
}

TEST_F(ProxiedRelay, RefusedTunnelsAreClearFailuresWithoutThePassword) {
  struct Case {
    const char* name;
    ConnectProxy::Options proxy;
    std::string userinfo;
    const char* expected;
  };
  const Case cases[] = {
      {"no credentials", {.credentials = "user:right"}, "", "407 Proxy Authentication Required"},
      {"wrong password", {.credentials = "user:right"}, "user:wrong-secret", "407 Proxy Authentication Required"},
      {"forbidden", {.refusal = "403 Forbidden"}, "", "403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.proxy);
    ScopedEnv via("https_proxy", proxy.url(c.userinfo));
    ConsoleCapture console;
    relay::run_connector(pairing_run());
    const std::string expected = "could not reach relay to pair: ProxyRefused proxy " +
                                 proxy.url(c.userinfo.substr(0, c.userinfo.find(':'))) + " answered " + c.expected;
    EXPECT_TRUE(console.wait_for(expected, 0ms)) << ::testing::PrintToString(console.lines());
    for (const auto& line : console.lines()) EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;

    // The control socket fails the same way, and the run reconnects as usual.
    auto run = pairing_run();
    run.pairing_code.reset();
    run.session = "s1";
    run.session_secret = "secret-1";
    run.poll = true;
    ConnectorThread connector(run);
    EXPECT_TRUE(console.wait_for("disconnected: ProxyRefused proxy ")) << ::testing::PrintToString(console.lines());
    EXPECT_TRUE(console.wait_for("reconnecting in"));
    connector.stop_flag().set();
    EXPECT_TRUE(connector.wait_finished());
  }
  EXPECT_EQ(relay_.accepted_connections(), 0);
}

TEST(ProxyBypass, LoopbackRelaysAreNeverProxied) {
  ConnectProxy proxy;
  ScopedEnv https("https_proxy", proxy.url());
  ScopedEnv http("http_proxy", proxy.url());
  RelayServer relay({});
  relay.add_pairing_code("ABCDE-12345", "s1", "secret-1");
  ConsoleCapture console;
  auto run = options_for(relay, "", "");
  run.pairing_code = "ABCDE-12345";
  run.poll = false;
  ConnectorThread connector(run);
  EXPECT_TRUE(console.wait_for("authenticated to session s1"));
  connector.stop_flag().set();
  EXPECT_TRUE(connector.wait_finished());
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(CaFileTrust, AddedCaIsTrustedBesideTheSystemStore) {
  TempDir dir;
  const auto certificates = TestCertificates::make(dir.path(), "DNS:localhost");
  RelayServer::Options options;
  options.tls = RelayServer::TlsFiles{certificates.certificate_chain, certificates.private_key};
  RelayServer relay(options);
  relay.add_session("s1", "secret-1");
  ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
  for (const bool added : {false, true}) {
    SCOPED_TRACE(added ? "with the CA file" : "system store only");
    if (added) relay::use_ca_file(certificates.ca_file);
    ConsoleCapture console;
    auto run = options_for(relay);
    run.relay = relay.base_url("localhost");
    run.poll = false;
    ConnectorThread connector(run);
    EXPECT_TRUE(console.wait_for(added ? "authenticated to session s1" : "disconnected: HandshakeFailed"))
        << ::testing::PrintToString(console.lines());
    connector.stop_flag().set();
    EXPECT_TRUE(connector.wait_finished());
  }
  relay::use_ca_file(std::nullopt);
}

}  // namespace
}  // namespace norvane::testing
