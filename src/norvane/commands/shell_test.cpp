/*
 * Tests the "shell" and "ssh-run" handlers and ssh_identity_args by running each handler to
 * completion on its own io_context. HOME points at a temporary directory so keys are created
 * there, and PATH starts with a directory holding a script named ssh. Shell cases compare the
 * whole returned record: ok, returncode, stdout, stderr and command. Ssh cases compare the
 * argument list that the script logged and the quoted command line in the record. The
 * payload-fault cases also check that ssh never started, and one case runs the ssh found on the
 * unchanged PATH against a closed port.
 */
#include "norvane/commands/shell.h"

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/credentials/keys.h"
#include "norvane/json/convert.h"
#include "support/scoped_env.h"

namespace norvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;

// co_spawn with use_future lets loop.run() return once the handler finishes, since nothing else is
// queued; result.get() then rethrows whatever the handler threw, which is how EXPECT_THROW sees
// PayloadError. The lambda holds payload by reference, so payload must outlive the run, and it
// does because the run happens before return.
Json run_on_loop(boost::asio::awaitable<Json> (*handler)(const Json&), const Json& payload) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(
      loop, [&]() -> boost::asio::awaitable<Json> { co_return co_await handler(payload); }, boost::asio::use_future);
  loop.run();
  return result.get();
}

// Each test runs with a temporary home (keys land there) and a stand-in ssh
// first on PATH: it records its arguments, one per line, and answers "ran",
// or sleeps when the remote command is "slow".
class Commands : public ::testing::Test {
 protected:
  testing::TempDir home_;
  testing::TempDir bin_;
  // Members are built in declaration order, so both temporary directories exist before HOME and
  // PATH are changed.
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv login_env_{"LOGNAME", "tester"};
  fs::path ssh_log_ = bin_.path() / "ssh.log";
  // The script text embeds ssh_log_, so ssh_log_ must be declared above this member. The ">"
  // redirection overwrites the log on every run, so the log only ever holds the latest call. The
  // empty "for last" loop leaves the final argument in $last.
  fs::path ssh_ = testing::write_script(bin_.path(), "ssh",
                                        "printf '%s\\n' \"$@\" > '" + ssh_log_.string() + "'\n" +
                                            "for last; do :; done\n"
                                            "[ \"$last\" = slow ] && exec sleep 30\n"
                                            "echo ran\n");
  // Declared last so the script already exists when PATH changes; destruction runs in reverse,
  // restoring PATH before bin_ is removed.
  testing::ScopedEnv path_env_ = testing::path_with_first(bin_.path());

  // With no log file the stream fails to open and the result is empty. An argument holding a
  // newline would be split across two entries.
  std::vector<std::string> ssh_arguments() const {
    std::ifstream log(ssh_log_);
    std::vector<std::string> arguments;
    for (std::string line; std::getline(log, line);) arguments.push_back(line);
    return arguments;
  }
};

// command defaults to "", and bash -lc "" exits 0 with no output.
TEST_F(Commands, ShellWithEmptyPayload) {
  EXPECT_EQ(run_on_loop(run_shell, Json::object()),
            (Json{{"ok", true}, {"returncode", 0}, {"stdout", ""}, {"stderr", ""}, {"command", ""}}));
}

// The CR before LF is gone in stdout. $0 under bash -lc is "bash". A timeout given as text with
// surrounding blanks is accepted, and exit code 4 gives ok false.
TEST_F(Commands, ShellRecordsTheCommandTextAsReceived) {
  const std::string command = "printf 'a\\r\\nb'; echo \"$0\" >&2; exit 4";
  const Json result = run_on_loop(run_shell, {{"command", command}, {"timeout", "  30 "}});
  EXPECT_EQ(result, (Json{{"ok", false}, {"returncode", 4}, {"stdout", "a\nb"}, {"stderr", "bash\n"},
                          {"command", command}}));
}

// A fractional timeout is accepted. When the process wrote nothing to stderr, a time-out gives
// returncode -1 and "Command timed out" as stderr.
TEST_F(Commands, ShellTimeOutForms) {
  EXPECT_EQ(run_on_loop(run_shell, {{"command", "sleep 30"}, {"timeout", 1.9}}),
            (Json{{"ok", false}, {"returncode", -1}, {"stdout", ""}, {"stderr", "Command timed out"},
                  {"command", "sleep 30"}}));
  // Output written before the time-out is kept, and stderr then holds what the process wrote
  // instead of the time-out message.
  const Json spoke = run_on_loop(run_shell, {{"command", "echo half; echo bad >&2; sleep 30"}, {"timeout", 1}});
  EXPECT_EQ(spoke["stdout"], "half\n");
  EXPECT_EQ(spoke["stderr"], "bad\n");
  EXPECT_EQ(spoke["returncode"], -1);
  // A time-out of zero or less has expired before the start.
  const fs::path marker = home_.path() / "ran";
  // The marker file is never created, which shows bash did not start.
  EXPECT_EQ(run_on_loop(run_shell, {{"command", "touch '" + marker.string() + "'"}, {"timeout", -1}})["stderr"],
            "Command timed out");
  EXPECT_FALSE(fs::exists(marker));
}

// A non-text command, a timeout that is not an integer, and 1e30 (beyond int) each throw instead
// of producing a record.
TEST_F(Commands, ShellPayloadFaultsAreHandlerFailures) {
  const Json payloads[] = {
      {{"command", 5}}, {{"command", nullptr}}, {{"timeout", "4x"}}, {{"timeout", true}},
      {{"timeout", nullptr}}, {{"timeout", 1e30}},
  };
  for (const auto& payload : payloads) {
    EXPECT_THROW(run_on_loop(run_shell, payload), json::PayloadError) << payload.dump();
  }
  // Beyond the kernel's limit for one argument: bash cannot be started.
  EXPECT_THROW(run_on_loop(run_shell, {{"command", std::string(20 << 20, ':')}}), std::system_error);
}

// The port is given as the text "2222". With no cluster_name in the payload, the key name is built
// from "halde", the user and the host.
TEST_F(Commands, SshArgumentListAndRecord) {
  const Json result = run_on_loop(
      run_ssh, {{"host", "node1"}, {"user", "u123"}, {"port", "2222"}, {"command", "echo hi there"}, {"timeout", 30.9}});
  const std::string key =
      (home_.path() / ".ssh/norvane" / ("id_ed25519_" + credentials::detail::credential_namespace("halde", "u123", "node1")))
          .string();
  const std::vector<std::string> expected = {"-i", key, "-p", "2222", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                                             "-o", "StrictHostKeyChecking=accept-new", "--", "u123@node1",
                                             "echo hi there"};
  EXPECT_EQ(ssh_arguments(), expected);
  EXPECT_TRUE(fs::exists(key));
  // quote_command_line single-quotes only the argument containing spaces.
  EXPECT_EQ(result, (Json{{"ok", true}, {"returncode", 0}, {"stdout", "ran\n"}, {"stderr", ""},
                          {"command", "ssh -i " + key +
                                          " -p 2222 -o BatchMode=yes -o IdentitiesOnly=yes"
                                          " -o StrictHostKeyChecking=accept-new -- u123@node1 'echo hi there'"}}));
}

// Here the user holds "@" and the host is an IPv6 literal; both are joined unchanged, without
// brackets, and cluster_name "Other" is accepted. Index 3 is the port because the arguments begin
// with "-i", the key and "-p", so the default 22 shows there.
TEST_F(Commands, SshCommandTextStaysOneArgumentAfterTheDestination) {
  run_on_loop(run_ssh, {{"host", "::1"}, {"user", "first.last@site"}, {"command", "-oProxyCommand=touch x"},
                        {"cluster_name", "Other"}});
  const auto arguments = ssh_arguments();
  ASSERT_GE(arguments.size(), 3u);
  EXPECT_EQ(arguments[3], "22");
  EXPECT_EQ(std::vector<std::string>(arguments.end() - 3, arguments.end()),
            (std::vector<std::string>{"--", "first.last@site@::1", "-oProxyCommand=touch x"}));
}

TEST_F(Commands, SshTimeOutForm) {
  // The command "slow" makes the script sleep. It writes nothing to stderr, so stderr becomes
  // SSH_COMMAND_TIMED_OUT.
  const Json result = run_on_loop(run_ssh, {{"host", "h"}, {"user", "u"}, {"command", "slow"}, {"timeout", 1}});
  EXPECT_EQ(result["returncode"], -1);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["stderr"], "SSH command timed out");
}

TEST_F(Commands, SshPayloadFaultsAreHandlerFailuresBeforeAnyRun) {
  const Json base = {{"host", "node1"}, {"user", "u123"}, {"command", "true"}};
  const auto with = [&](const char* field, const Json& value) {
    Json payload = base;
    payload[field] = value;
    return payload;
  };
  const auto without = [&](const char* field) {
    Json payload = base;
    payload.erase(field);
    return payload;
  };
  // Among these are missing required fields, ports and timeouts that are not integers, non-text
  // host or cluster_name, and hosts or users that are empty, start with "-", or hold blanks,
  // quotes, shell characters, ":", "@", control bytes or non-ASCII bytes.
  const Json payloads[] = {
      without("host"), without("user"), without("command"),
      with("port", "x"), with("port", nullptr), with("port", false), with("timeout", "4x"), with("timeout", 1e30),
      with("command", nullptr), with("host", 7), with("cluster_name", 7),
      with("host", ""), with("host", "-oProxyCommand=touch x"), with("host", "a b"), with("host", "h@evil"),
      with("host", "h;id"), with("host", "h'q"), with("host", "h\n"), with("host", "h\xC3\xA9"),
      with("user", ""), with("user", "-lroot"), with("user", "u v"), with("user", "u\"q"), with("user", "u:x"),
      with("user", "$(id)"), with("user", "u\x01"),
  };
  for (const auto& payload : payloads) {
    EXPECT_THROW(run_on_loop(run_ssh, payload), json::PayloadError) << payload.dump();
  }
  // Any run of the script would create the log, so its absence covers every payload above.
  EXPECT_FALSE(fs::exists(ssh_log_)) << "ssh ran";
}

TEST(SshRun, RealSshFailsCleanlyWhenNothingListens) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  const Json result = run_on_loop(run_ssh, {{"host", "127.0.0.1"}, {"user", "nobody"}, {"port", 1}, {"command", "true"}});
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["returncode"], 255);
  EXPECT_NE(result["stderr"].get<std::string>().find("Connection refused"), std::string::npos) << result.dump();
}

TEST_F(Commands, SshIdentityArgsUseThePayloadIdentity) {
  // Even an empty payload yields a key path, and the key name fixed by the identity's defaults is
  // checked exactly.
  const auto arguments = ssh_identity_args(Json::object());
  ASSERT_EQ(arguments.size(), 2u);
  EXPECT_EQ(arguments[0], "-i");
  EXPECT_EQ(arguments[1], (home_.path() / ".ssh/norvane/id_ed25519_halde-a40730a61938").string());
}

}  // namespace
}  // namespace norvane::commands
