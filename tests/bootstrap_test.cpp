// "bootstrap-passwordless-ssh" against the loopback cluster's sshd: the
// password login, the key installation on the test account, the key login
// check, refusals that leave the account alone, and a password that shows up
// nowhere.
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/credentials/bootstrap.h"
#include "norvane/credentials/keys.h"
#include "norvane/credentials/password_login.h"
#include "norvane/process/runner.h"
#include "support/cluster.h"
#include "support/fake_relay.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The name under which ensure_local_ssh_key files the key pair; it is also passed as cluster_name
// in every payload.
constexpr const char* CLUSTER_NAME = "bootstrap";

// Reads a whole file in binary mode so line ends stay as written.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts whole lines equal to wanted, so a duplicated key shows as 2 and a key inside a longer
// line does not count.
int count_lines_equal_to(const std::string& text, const std::string& wanted) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line == wanted ? 1 : 0;
  return count;
}

/// Runs the handler to completion on its own event loop.
Json bootstrap(const Json& payload) {
  // A fresh io_context per call: use_future yields a future that is ready once io.run() returns
  // after the coroutine ends, and get() rethrows any exception it raised.
  boost::asio::io_context io;
  auto record =
      boost::asio::co_spawn(io, credentials::bootstrap_passwordless_ssh_local(payload), boost::asio::use_future);
  io.run();
  return record.get();
}

class BootstrapTest : public testing::ClusterTest {
 protected:
  void SetUp() override {
    testing::ClusterTest::SetUp();
    // The base fixture may skip or fail when no cluster is available; the key and home are then
    // left unset.
    if (IsSkipped() || HasFatalFailure()) return;
    home_ = std::make_unique<testing::SshTestHome>();
    key_ = credentials::ensure_local_ssh_key(CLUSTER_NAME, "ed25519", cluster().user, cluster().host);
    std::string text = slurp(key_.public_key);
    // Drops trailing blanks and newlines, so key_line_ compares equal to a line read back by
    // getline.
    key_line_ = text.substr(0, text.find_last_not_of(" \n") + 1);
  }

  void TearDown() override { home_.reset(); }

  // The extra "ignored" field checks that the handler tolerates fields it does not use.
  Json payload(const std::string& password) const {
    return Json{{"host", cluster().host},
                {"user", cluster().user},
                {"port", cluster().port},
                {"password", password},
                {"cluster_name", CLUSTER_NAME},
                {"ignored", "field"}};
  }

  std::unique_ptr<testing::SshTestHome> home_;
  credentials::KeyPaths key_;
  std::string key_line_;
};

TEST_F(BootstrapTest, InstallsTheKeyOnceAndKeyLoginWorks) {
  testing::AuthorizedKeysHold account(cluster());
  // The account must not already hold the key, or the once-only count below would prove nothing.
  ASSERT_EQ(count_lines_equal_to(account.original(), key_line_), 0);

  // Two runs: the second must find the key already present and still leave exactly one copy.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Json record = bootstrap(payload(cluster().password));

    ASSERT_EQ(record["reason"], "ok") << record.dump(2);
    const std::string stdout_text = record["stdout"].get<std::string>();
    // stdout is three lines with the user name in the middle. Its other lines vary, so it is
    // checked by pattern and removed before the exact comparison.
    EXPECT_TRUE(std::regex_match(stdout_text, std::regex("[^\n]+\n" + cluster().user + "\n[^\n]+\n"))) << stdout_text;
    record.erase("stdout");
    const Json expected{
        {"ok", true},
        {"reason", "ok"},
        {"returncode", 0},
        {"stderr", ""},
        {"private_key", key_.private_key},
        {"public_key", key_.public_key},
        {"key_installed", true},
        {"messages",
         {"[auth] Connector bootstrap: public key installed on the resource.",
          "[auth] public key : " + key_.public_key}},
    };
    // The whole record is compared, so any extra or missing field fails the test.
    EXPECT_EQ(record, expected) << record.dump(2);
    EXPECT_EQ(count_lines_equal_to(account.current(), key_line_), 1);
    // authorized_keys must keep mode 0600 after the edit.
    EXPECT_EQ(account.mode(), 0600u);
  }
  // Nothing else on the account changed, and the host was recorded in the
  // form that ssh itself reads.
  std::string without_key = account.current();
  // Removing the single key line and its newline must give back the original file byte for byte.
  without_key.erase(without_key.find(key_line_ + "\n"), key_line_.size() + 1);
  EXPECT_EQ(without_key, account.original());
  // Checks that the known_hosts file now contains the cluster's expected host line.
  EXPECT_NE(slurp(home_->known_hosts()).find(cluster().known_hosts_line()), std::string::npos)
      << slurp(home_->known_hosts());
}

TEST_F(BootstrapTest, RefusalsLeaveTheAccountAlone) {
  // Any other key will do as the wrong host key: take the identity's own.
  std::istringstream words(key_line_);
  std::string type, data;
  // The identity's key type and base64 data, placed under the cluster's [host]:port, form a host
  // key line that cannot match the server's real key.
  words >> type >> data;
  const std::string wrong_host_key =
      "[" + cluster().host + "]:" + std::to_string(cluster().port) + " " + type + " " + data;
  const struct {
    const char* name;
    std::string known_host;
    std::string password;
    const char* reason;
    const char* kind;
  } cases[] = {
      {"wrong password", cluster().known_hosts_line(), cluster().password + "x", "password_auth_failed",
       "AuthenticationFailed"},
      {"changed host key", wrong_host_key, cluster().password, "connect_failed", "HostKeyChanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a known_hosts file holding only its own line, so the previous case
    // leaves nothing behind.
    fs::remove(home_->known_hosts());
    home_->add_known_host(c.known_host);
    const std::string known_hosts_before = slurp(home_->known_hosts());
    testing::AuthorizedKeysHold account(cluster());

    const Json record = bootstrap(payload(c.password));

    // A refusal record has exactly five fields: ok, reason, error, private_key and public_key,
    // each checked below.
    ASSERT_EQ(record.size(), 5u) << record.dump(2);
    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["reason"], c.reason);
    // rfind at position 0 tests that the error begins with the kind name followed by a colon and a
    // blank.
    EXPECT_EQ(record["error"].get<std::string>().rfind(std::string(c.kind) + ": ", 0), 0u) << record.dump(2);
    EXPECT_EQ(record["private_key"], key_.private_key);
    EXPECT_EQ(record["public_key"], key_.public_key);
    EXPECT_EQ(account.current(), account.original());
    // A refused login must neither record nor replace a host key.
    EXPECT_EQ(slurp(home_->known_hosts()), known_hosts_before);
  }
}

TEST_F(BootstrapTest, RemoteCommandGivesBothOutputsAndItsExitStatus) {
  home_->add_known_host(cluster().known_hosts_line());
  credentials::PasswordLogin login({cluster().host, cluster().port, cluster().user, home_->known_hosts()},
                                   credentials::Secret(cluster().password));

  // \377 makes printf emit byte 0xFF, exit 3 sets the status, and the echo writes to stderr, so
  // each channel is checked separately.
  const credentials::RemoteOutcome outcome = login.run("printf 'out\\377\\r\\n'; echo err >&2; exit 3");

  // The expected text has 0xFF as U+FFFD while CR LF is kept as it is.
  EXPECT_EQ(outcome.stdout_text, "out\xEF\xBF\xBD\r\n");
  EXPECT_EQ(outcome.stderr_text, "err\n");
  EXPECT_EQ(outcome.exit_status, 3);
  // The connection serves one command after another.
  EXPECT_EQ(login.run("echo again").stdout_text, "again\n");
}

// The whole road of the command: the connector executable, the relay's
// message, the reply. The password is in no line it prints, in the reply, in
// any file it leaves under its home, nor in the server's log.
TEST_F(BootstrapTest, PasswordAppearsInNoOutputRecordOrLog) {
  testing::AuthorizedKeysHold account(cluster());
  testing::RelayServer relay({});
  relay.add_session("s1", "secret-1");
  const Json command{{"command_id", "c1"},
                     {"command_type", "bootstrap-passwordless-ssh"},
                     {"payload", payload(cluster().password)}};
  // The relay side runs on its own thread because process::detail::run blocks until the connector
  // exits. It waits for the connector's first message before sending the command and returns an
  // empty Json if none arrives.
  auto relay_side = std::async(std::launch::async, [&] {
    auto peer = relay.next_control(testing::PATIENCE);
    if (!peer || !peer->first_message(testing::PATIENCE)) return Json();
    peer->send_text(command.dump());
    // The 60 second wait for the reply fits inside the 90 second limit given to the connector run
    // below.
    Json reply = testing::receive_json(*peer, std::chrono::seconds(60));
    peer->close(1000);
    return reply;
  });
  const fs::path connector = fs::path(NORVANE_BINARY_DIR) / "apps" / "norvane-connector";
  const process::RunOutcome run =
      process::detail::run({connector.string(), "--relay", relay.base_url(), "--session", "s1", "--session-secret",
                            "secret-1", "--no-poll"},
                           std::chrono::seconds(90), process::StdinMode::Null);
  const Json reply = relay_side.get();

  // Output from the run is attached on failure, since an empty reply means the relay thread gave
  // up.
  ASSERT_EQ(reply["result"]["reason"], "ok") << reply.dump(2) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(run.returncode, 0) << run.stderr_text;
  const std::string& password = cluster().password;
  EXPECT_EQ(run.stdout_text.find(password), std::string::npos);
  EXPECT_EQ(run.stderr_text.find(password), std::string::npos);
  EXPECT_EQ(reply.dump().find(password), std::string::npos);
  // Every regular file under the test home is searched, including the keys and known_hosts written
  // during the run.
  for (const auto& entry : fs::recursive_directory_iterator(home_->path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(slurp(entry.path()).find(password), std::string::npos) << entry.path();
  }
  // The server log is searched only when the cluster provides an SSH_LOG value.
  const auto server_log = cluster().values.find("SSH_LOG");
  if (server_log != cluster().values.end()) {
    EXPECT_EQ(slurp(server_log->second).find(password), std::string::npos) << server_log->second;
  }
}

}  // namespace
}  // namespace norvane
