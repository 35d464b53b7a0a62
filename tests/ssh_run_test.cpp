// "ssh-run" against the loopback cluster's sshd: key login with the identity's
// own key, remote results, host-key handling, failures and time-outs.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/commands/shell.h"
#include "norvane/credentials/keys.h"
#include "norvane/json/wire.h"
#include "support/cluster.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* CLUSTER_NAME = "loopback";

/// Waits, without a shell, for the ssh session that runs it to go away, for at
/// most 30 s, and writes nothing: a remote command that outlives a killed
/// client without lingering on the cluster.
constexpr const char* WAIT_FOR_DISCONNECT =
    "for i in $(seq 150); do kill -0 $PPID 2>/dev/null || exit; sleep 0.2; done";

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Runs the "ssh-run" handler to completion on its own event loop.
Json run_ssh(const Json& payload) {
  // A fresh io_context per call means no earlier run's work is left over. io.run() returns once
  // the handler's coroutine, and anything it spawned, has finished. record.get() then yields the
  // Json, or rethrows what the handler threw.
  boost::asio::io_context io;
  auto record = boost::asio::co_spawn(io, commands::run_ssh(payload), boost::asio::use_future);
  io.run();
  return record.get();
}

/// A loopback port that nothing listens on.
int closed_port() {
  boost::asio::io_context io;
  // Binding port 0 lets the OS pick a free loopback port. The acceptor closes when the function
  // returns, so nothing listens on the returned port afterwards.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

/// The known-hosts file of the account that runs the tests, which ssh would use
/// without the test home's wrapper.
fs::path real_known_hosts() {
  // getpwuid reads the home directory from the account database rather than $HOME, which
  // SshTestHome replaces during the test. If the lookup fails, the path falls back to "/".
  const passwd* entry = ::getpwuid(::getuid());
  return fs::path(entry != nullptr ? entry->pw_dir : "/") / ".ssh" / "known_hosts";
}

class SshRunTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    testing::ClusterTest::SetUp();
    // When the base SetUp skipped or failed, facts_ is empty, so cluster() must not be touched
    // past this point.
    if (IsSkipped() || HasFatalFailure()) return;
    // The temporary home comes first, so HOME and PATH point at it for everything that follows,
    // including every ssh the handler starts.
    home_ = std::make_unique<testing::SshTestHome>();
    key_ = credentials::ensure_local_ssh_key(CLUSTER_NAME, "ed25519", cluster().user, cluster().host);
    // This adds the identity's public key line to the test account's authorized keys.
    // AuthorizedKey removes the line again on destruction, but only if it was the one that added
    // it.
    authorized_ = std::make_unique<testing::AuthorizedKey>(cluster(), slurp(key_.public_key));
  }

  void TearDown() override {
    // Teardown runs in reverse order of SetUp: the key line leaves the server before HOME and PATH
    // are restored and the temporary home is deleted.
    authorized_.reset();
    home_.reset();
  }

  // Every test sends this payload, changing only the fields it needs; the timeout is in seconds.
  Json payload(const std::string& command, int timeout = 30) const {
    return Json{{"host", cluster().host},     {"user", cluster().user},  {"port", cluster().port},
                {"command", command},         {"timeout", timeout},      {"cluster_name", CLUSTER_NAME}};
  }

  std::unique_ptr<testing::SshTestHome> home_;
  credentials::KeyPaths key_;
  std::unique_ptr<testing::AuthorizedKey> authorized_;
};

TEST_F(SshRunTest, LogsInWithTheIdentityKeyAndReportsTheRemoteResult) {
  home_->add_known_host(cluster().known_hosts_line());
  const std::string command = "whoami; echo out; echo err >&2; exit 3";

  // The remote command exits 3, so ok is false even though login worked. stdout starts with the
  // whoami output, and the command is expected single-quoted after "--".
  const Json record = run_ssh(payload(command));

  const Json expected{
      {"ok", false},
      {"returncode", 3},
      {"stdout", cluster().user + "\nout\n"},
      {"stderr", "err\n"},
      {"command", "ssh -i " + key_.private_key + " -p " + std::to_string(cluster().port) +
                      " -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=accept-new -- " +
                      cluster().user + "@" + cluster().host + " '" + command + "'"}};
  EXPECT_EQ(record, expected) << record.dump(2);
}

TEST_F(SshRunTest, FirstConnectionRecordsTheHostKeyInTheUsersKnownHosts) {
  // This test adds no known-hosts line, so the first connection meets an unknown key, and
  // accept-new lets ssh record it under the test home. The account's own known_hosts must stay
  // exactly as it was.
  const fs::path real = real_known_hosts();
  const bool real_existed = fs::exists(real);
  const std::string real_before = real_existed ? slurp(real) : "";

  const Json first = run_ssh(payload("echo first"));
  EXPECT_EQ(first["returncode"], 0) << first.dump(2);
  EXPECT_EQ(first["stdout"], "first\n");
  EXPECT_NE(first["stderr"].get<std::string>().find("Permanently added"), std::string::npos) << first.dump(2);
  EXPECT_NE(slurp(home_->known_hosts()).find(cluster().host_public_key), std::string::npos);

  // The recorded key is now checked, and accepted without a word.
  const Json second = run_ssh(payload("echo second"));
  EXPECT_EQ(second["returncode"], 0) << second.dump(2);
  EXPECT_EQ(second["stdout"], "second\n");
  EXPECT_EQ(second["stderr"], "");

  EXPECT_EQ(fs::exists(real), real_existed) << real;
  if (real_existed) {
    EXPECT_EQ(slurp(real), real_before) << real;
  }
}

TEST_F(SshRunTest, RefusesAHostWhoseKeyDiffersFromTheRecordedOne) {
  // Any other key will do as the wrong record: take the identity's own.
  std::istringstream public_key(slurp(key_.public_key));
  std::string type, data;
  public_key >> type >> data;
  // The identity's key type and data under the server's "[host]:port" name make a recorded host
  // key that cannot match the server's. ssh then stops before running anything and exits with 255.
  home_->add_known_host("[" + cluster().host + "]:" + std::to_string(cluster().port) + " " + type + " " + data);

  const Json record = run_ssh(payload("echo should-not-run"));

  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["returncode"], 255) << record.dump(2);
  EXPECT_EQ(record["stdout"], "");
  EXPECT_NE(record["stderr"].get<std::string>().find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos)
      << record.dump(2);
}

TEST_F(SshRunTest, FailsCleanlyWhenTheLoginCannotHappen) {
  struct Case {
    const char* name;
    std::string host;
    std::string user;
    int port;
  };
  // Each case breaks the login in a different way: the name cannot resolve, the port has no
  // listener, or the account lacks the key. Each must report 255 with some diagnostic on stderr.
  const Case cases[] = {
      {"unknown host", "no-such-host.invalid", cluster().user, cluster().port},
      {"nothing listening", cluster().host, cluster().user, closed_port()},
      {"account without the key", cluster().host, "root", cluster().port},
  };
  home_->add_known_host(cluster().known_hosts_line());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = payload("echo should-not-run");
    request["host"] = c.host;
    request["user"] = c.user;
    request["port"] = c.port;

    const Json record = run_ssh(request);

    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["returncode"], 255) << record.dump(2);
    EXPECT_EQ(record["stdout"], "");
    EXPECT_NE(record["stderr"], "");
  }
}

TEST_F(SshRunTest, TimeOutStopsTheRunAndKeepsTheOutputReadBefore) {
  struct Case {
    const char* name;
    std::string command;
    const char* stdout_text;
  };
  const Case cases[] = {
      {"silent", WAIT_FOR_DISCONNECT, ""},
      {"some output first", std::string("echo started; ") + WAIT_FOR_DISCONNECT, "started\n"},
  };
  home_->add_known_host(cluster().known_hosts_line());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);

    // A 3 s timeout cuts off a remote command that would otherwise wait up to 30 s. The record
    // must then carry returncode -1 and the fixed stderr text, while keeping any stdout already
    // read.
    const Json record = run_ssh(payload(c.command, 3));

    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["returncode"], -1) << record.dump(2);
    EXPECT_EQ(record["stdout"], c.stdout_text);
    EXPECT_EQ(record["stderr"], "SSH command timed out");
  }
}

}  // namespace
}  // namespace norvane
