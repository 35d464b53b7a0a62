/*
 * Tests run_check against local fakes: a relay server, plain or TLS with generated certificates,
 * and a CONNECT proxy that requires credentials. The fixture points HOME at a temporary directory
 * so the key directory starts out absent, and it unsets the four proxy variables so that only a
 * test's own settings apply. check() shortens the connect and answer limits to three seconds and
 * returns the pass flag with the printed text, which each test searches for expected lines.
 */
#include "norvane/diagnostics/check.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/relay/transport.h"
#include "support/connect_proxy.h"
#include "support/fake_relay.h"
#include "support/scoped_env.h"

namespace norvane::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::ConnectProxy;
using testing::RelayServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCertificates;

struct Outcome {
  bool passed;
  std::string text;
};

class Check : public ::testing::Test {
 protected:
  Outcome check(const std::string& relay) {
    CheckOptions options;
    options.relay = relay;
    options.connect_limit = 3s;
    options.answer_limit = 3s;
    std::ostringstream out;
    const bool passed = run_check(options, out);
    return {passed, out.str()};
  }

  TempDir home_;
  // home_ is declared first, so it is constructed before home_env_ reads its path.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // Both the lower- and the upper-case variants are cleared, so a proxy set in the surrounding
  // environment cannot reroute the checks.
  ScopedEnv proxies_[4] = {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                           {"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}};
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Check, EveryStepPassesAgainstAPlainRelay) {
  RelayServer relay({});
  const auto outcome = check(relay.base_url());
  EXPECT_TRUE(outcome.passed) << outcome.text;
  // The TCP connect and pairing endpoint lines are matched only up to their varying parts, the
  // time and the status.
  for (const std::string& expected :
       {"\u2713 relay URL: " + relay.base_url() + " (pairing endpoint " + relay.base_url() + "/connector/pair)\n",
        std::string("\u2713 proxy: none, connecting directly\n"), std::string("\u2713 name lookup of 127.0.0.1: 127.0.0.1\n"),
        "\u2713 TCP connect: 127.0.0.1:" + std::to_string(relay.port()) + " in ", std::string("\u2713 pairing endpoint: HTTP "),
        std::string("\u2713 ssh: "), std::string("\u2713 ssh-keygen: "), std::string("\u2713 rsync: "),
        std::string("\u2713 key directory: " + (home_.path() / ".ssh/norvane").string() + " not created yet\n")}) {
    EXPECT_TRUE(contains(outcome.text, expected)) << expected << "\n" << outcome.text;
  }
  // A plain http relay has no TLS step, so no line may mention TLS.
  EXPECT_FALSE(contains(outcome.text, "TLS"));
  // The check's GET must leave no pairing request recorded at the fake relay.
  EXPECT_TRUE(relay.pairing_requests().empty());
}

TEST_F(Check, FailingStepsSayWhyAndStopTheConnectionSteps) {
  TempDir dir;
  // good signs the relay's certificate; other is a separate CA for the same name, which makes
  // verification fail when it is the only one trusted.
  const auto good = TestCertificates::make(dir.path(), "DNS:localhost");
  std::filesystem::create_directories(dir.path() / "other");
  const auto other = TestCertificates::make(dir.path() / "other", "DNS:localhost");
  RelayServer::Options tls;
  tls.tls = RelayServer::TlsFiles{good.certificate_chain, good.private_key};
  RelayServer relay(tls);
  // The URL of a server destroyed before use, which gives the closed-port case.
  const std::string closed_port = [] {
    RelayServer gone({});
    return gone.base_url();
  }();

  struct Case {
    const char* name;
    std::string relay;
    std::string trusted;
    bool passed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"trusted TLS", relay.base_url("localhost"), good.ca_file, true,
       {"\u2713 TLS handshake: certificate verified for localhost (issuer CN=Norvane Test CA, expires ",
        "\u2713 pairing endpoint: HTTP "}},
      {"untrusted certificate", relay.base_url("localhost"), other.ca_file, false,
       {"\u2713 TCP connect: ", "\u2717 TLS handshake: HandshakeFailed ", "certificate"}},
      {"closed port", closed_port, good.ca_file, false, {"\u2717 TCP connect: ConnectionRefused "}},
      {"not a relay URL", "ftp://relay.example.org", good.ca_file, false,
       {"\u2717 relay URL: InvalidURI unsupported URL scheme: ftp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SSL_CERT_FILE selects the CA that each case trusts.
    ScopedEnv trust("SSL_CERT_FILE", c.trusted);
    const auto outcome = check(c.relay);
    EXPECT_EQ(outcome.passed, c.passed) << outcome.text;
    for (const auto& expected : c.expected) EXPECT_TRUE(contains(outcome.text, expected)) << expected << "\n" << outcome.text;
    if (!c.passed) {
      // A failed stage must stop the check before the pairing endpoint is asked.
      EXPECT_FALSE(contains(outcome.text, "pairing endpoint: HTTP")) << outcome.text;
    }
    // The program checks still run after a relay failure.
    EXPECT_TRUE(contains(outcome.text, "\u2713 rsync: ")) << outcome.text;
  }
}

TEST_F(Check, ThroughTheProxyWithoutShowingItsPassword) {
  TempDir dir;
  const auto certificates = TestCertificates::make(dir.path(), "DNS:relay.test");
  RelayServer::Options tls;
  tls.tls = RelayServer::TlsFiles{certificates.certificate_chain, certificates.private_key};
  RelayServer relay(tls);
  ScopedEnv trust("SSL_CERT_FILE", certificates.ca_file);
  // The proxy accepts only these credentials, and the https_proxy URL below carries them.
  ConnectProxy proxy({.credentials = "ops:hunter2"});
  ScopedEnv via("https_proxy", proxy.url("ops:hunter2"));
  const std::string authority = "relay.test:" + std::to_string(relay.port());

  const auto outcome = check("https://" + authority);
  EXPECT_TRUE(outcome.passed) << outcome.text;
  for (const std::string& expected :
       {"\u2713 proxy: " + proxy.url("ops") + " (from https_proxy)\n", std::string("\u2713 name lookup of 127.0.0.1: "),
        "\u2713 proxy tunnel: CONNECT " + authority + " accepted\n",
        std::string("\u2713 TLS handshake: certificate verified for relay.test ")}) {
    EXPECT_TRUE(contains(outcome.text, expected)) << expected << "\n" << outcome.text;
  }
  // The password from the proxy URL must appear in no line; the proxy line shows the URL with the
  // user name alone.
  EXPECT_FALSE(contains(outcome.text, "hunter2")) << outcome.text;

  // With the wrong password the proxy answers 407, and the check fails at the tunnel step.
  ScopedEnv wrong("https_proxy", proxy.url("ops:wrong"));
  const auto refused = check("https://" + authority);
  EXPECT_FALSE(refused.passed);
  EXPECT_TRUE(contains(refused.text, "\u2717 proxy tunnel: ProxyRefused proxy " + proxy.url("ops") +
                                         " answered 407 Proxy Authentication Required\n"))
      << refused.text;
}

TEST_F(Check, MissingProgramsAndAnOpenKeyDirectoryFail) {
  RelayServer relay({});
  TempDir empty_path;
  // PATH names an empty directory, so none of the three programs can be found.
  ScopedEnv path("PATH", empty_path.path().string());
  const auto key_dir = home_.path() / ".ssh" / "norvane";
  // The directory is created and then given mode 755 so that others may read it, which must fail.
  std::filesystem::create_directories(key_dir);
  ::chmod(key_dir.c_str(), 0755);
  const auto outcome = check(relay.base_url());
  EXPECT_FALSE(outcome.passed);
  for (const std::string& expected :
       {std::string("\u2717 ssh: not found on PATH\n"), std::string("\u2717 rsync: not found on PATH\n"),
        std::string("\u2717 ssh-keygen: not found on PATH\n"),
        "\u2717 key directory: " + key_dir.string() + " has mode 755: others may read it (should be 700)\n"}) {
    EXPECT_TRUE(contains(outcome.text, expected)) << expected << "\n" << outcome.text;
  }
  ::chmod(key_dir.c_str(), 0700);
  // Once mode 700 is restored, the same directory passes and its line reports the mode.
  EXPECT_TRUE(contains(check(relay.base_url()).text, "\u2713 key directory: " + key_dir.string() + " mode 700\n"));
}

}  // namespace
}  // namespace norvane::diagnostics
