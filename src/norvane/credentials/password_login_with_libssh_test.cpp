// Password logins that cannot happen, against loopback peers: each ends as a
// "connect_failed" record within its wait, and nothing is recorded.
#include "norvane/credentials/password_login.h"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/credentials/bootstrap.h"
#include "support/scoped_env.h"

namespace norvane::credentials {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

TEST(PasswordLoginFailures, EndAsConnectFailedWithTheKeyPaths) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  // A listener that never accepts: the kernel completes the TCP handshake,
  // and then nothing is ever said.
  boost::asio::ip::tcp::acceptor silent(io, {loopback, 0});
  const int silent_port = silent.local_endpoint().port();
  const int closed_port = [&] {
    boost::asio::ip::tcp::acceptor probe(io, {loopback, 0});
    return static_cast<int>(probe.local_endpoint().port());
  }();

  const struct {
    const char* host;
    int port;
    const char* kind;
  } cases[] = {
      {"no-such-host.invalid", 22, "ConnectFailed"},
      {"127.0.0.1", closed_port, "ConnectFailed"},
      {"127.0.0.1", silent_port, "ConnectFailed"},
      {"127.0.0.1", 0, "InvalidPort"},
      {"127.0.0.1", 65536, "InvalidPort"},
      // Blanks count as present, and are no host name.
      {"   ", 22, "InvalidDestination"},
      {"-oProxyCommand=false", 22, "InvalidDestination"},
  };
  LoginLimits limits;
  limits.connect = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));

    const Json record = detail::bootstrap_passwordless_ssh_sync(c.host, "u", c.port, Secret("pw"), "halde", limits);

    ASSERT_EQ(record.size(), 5u) << record.dump(2);
    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["reason"], "connect_failed");
    EXPECT_EQ(record["error"].get<std::string>().rfind(std::string(c.kind) + ": ", 0), 0u) << record.dump(2);
    EXPECT_TRUE(fs::exists(record["private_key"].get<std::string>()));
    EXPECT_TRUE(fs::exists(record["public_key"].get<std::string>()));
  }
  EXPECT_FALSE(fs::exists(home.path() / ".ssh" / "known_hosts"));
}

}  // namespace
}  // namespace norvane::credentials
