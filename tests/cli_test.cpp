// The command-line entries run as real processes against the fake relay.
#include <csignal>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "norvane/process/runner.h"
#include "support/fake_relay.h"
#include "support/scoped_env.h"
#include "support/spawned.h"


namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// Executables are looked up under the build tree's apps directory.
std::string binary(const std::string& name) { return std::string(NORVANE_BINARY_DIR) + "/apps/" + name; }

// argv[0] is a bare entry name and is replaced by its full path. The 30 second limit bounds each
// run, and stdin is null so no entry waits on input.
process::RunOutcome run_cli(std::vector<std::string> argv) {
  argv[0] = binary(argv[0]);
  return process::detail::run(argv, std::chrono::seconds(30), process::StdinMode::Null);
}

class Cli : public ::testing::Test {
 protected:
  // Every test starts with NORVANE_PAIRING_CODE unset, so a value from the surrounding environment
  // cannot change an outcome.
  ScopedEnv no_code_{"NORVANE_PAIRING_CODE", std::nullopt};
};

const char* const NO_CODE_LINES =
    "[connector] No pairing code provided.\n"
    "[connector] Open the Connector Setup page, copy your pairing code,\n"
    "[connector] and pair the connector with it.\n";

const char* const PAIRING_FAILED_LINES =
    "[connector] Pairing failed: the pairing code is invalid or expired.\n"
    "[connector] Open the Connector Setup page for a fresh code.\n";

TEST_F(Cli, WithoutCodeBothEntriesPrintTheNoCodeLines) {
  for (const char* entry : {"norvane-connector", "norvane-connector-headless"}) {
    auto outcome = run_cli({entry});
    // Having no code is not an error: each entry exits 0 after printing the guidance lines.
    EXPECT_EQ(outcome.returncode, 0) << entry;
    EXPECT_EQ(outcome.stdout_text, NO_CODE_LINES) << entry;
  }
}

TEST_F(Cli, UsageErrorsExitWithStatus2AndHelpVersionWork) {
  auto bad = run_cli({"norvane-connector", "--frobnicate"});
  EXPECT_EQ(bad.returncode, 2);
  // The rejected option is named on stderr and stdout stays empty.
  EXPECT_NE(bad.stderr_text.find("--frobnicate"), std::string::npos);
  EXPECT_EQ(bad.stdout_text, "");
  // An option missing its value is a usage error, and the headless entry rejects --relay x with
  // status 2 too.
  EXPECT_EQ(run_cli({"norvane-connector", "--relay"}).returncode, 2);
  EXPECT_EQ(run_cli({"norvane-connector-headless", "--relay", "x"}).returncode, 2);

  auto help = run_cli({"norvane-connector", "--help"});
  EXPECT_EQ(help.returncode, 0);
  for (const char* text : {"one-time pairing code from the Connector Setup page", "session id (requires --session-secret)",
                           "session secret (dev/testing)", "--ws-url", "--no-poll", "--relay"}) {
    EXPECT_NE(help.stdout_text.find(text), std::string::npos) << text;
  }
  // --version succeeds for the dev relay as well as the connector.
  EXPECT_EQ(run_cli({"norvane-connector", "--version"}).returncode, 0);
  EXPECT_EQ(run_cli({"norvane-relay-dev", "--version"}).returncode, 0);
}

TEST_F(Cli, BlankCodeDiffersBetweenTheEntries) {
  ScopedEnv blank("NORVANE_PAIRING_CODE", "   ");
  // norvane-connector prints only the pairing-failed lines, with no could-not-reach line although
  // the relay is unreachable. The headless entry treats the same blank value as no code at all.
  EXPECT_EQ(run_cli({"norvane-connector", "--relay", "http://127.0.0.1:1"}).stdout_text, PAIRING_FAILED_LINES);
  EXPECT_EQ(run_cli({"norvane-connector-headless"}).stdout_text, NO_CODE_LINES);
}

TEST_F(Cli, UnreachableRelayIsReportedAndEndsTheRun) {
  auto outcome = run_cli({"norvane-connector", "--relay", "http://127.0.0.1:1", "--pairing-code", "ABCDE-12345"});
  EXPECT_EQ(outcome.returncode, 0);
  // rfind at 0 checks that the output begins with this line; the error detail after it varies.
  EXPECT_EQ(outcome.stdout_text.rfind("[connector] could not reach relay to pair: ConnectionRefused ", 0), 0u)
      << outcome.stdout_text;
  // The unreachable relay still ends with the pairing-failed lines, and the exit status stays 0.
  EXPECT_NE(outcome.stdout_text.find(PAIRING_FAILED_LINES), std::string::npos) << outcome.stdout_text;
}

TEST_F(Cli, CodeFromEnvironmentAndOptionWinsOverIt) {
  RelayServer relay({});
  ScopedEnv code("NORVANE_PAIRING_CODE", "ENVIR-00000");
  // The first run takes the code from the environment and has a trailing slash on --relay, which
  // still reaches the pairing endpoint.
  run_cli({"norvane-connector", "--relay", relay.base_url() + "/"});
  run_cli({"norvane-connector", "--relay", relay.base_url(), "--pairing-code", "OPTIO-11111"});
  // Each run sends exactly one pairing request, whose body holds the code in effect.
  EXPECT_EQ(relay.pairing_requests(), (std::vector<std::string>{R"({"pairing_code":"ENVIR-00000"})",
                                                                R"({"pairing_code":"OPTIO-11111"})"}));
}

TEST_F(Cli, RepeatedOptionsTakeTheirLastValue) {
  RelayServer relay({});
  // Later values override earlier ones. The first --relay points at a closed port, yet the request
  // reaches the fake relay with the last code, and --no-poll given twice is accepted.
  auto outcome = run_cli({"norvane-connector", "--relay", "http://127.0.0.1:1", "--pairing-code", "FIRST-00000",
                          "--relay", relay.base_url(), "--pairing-code", "LASTC-11111", "--no-poll", "--no-poll"});
  // No pairing code was added to this relay, so pairing fails with the usual lines.
  EXPECT_EQ(outcome.stdout_text, PAIRING_FAILED_LINES) << outcome.stderr_text;
  EXPECT_EQ(relay.pairing_requests(), std::vector<std::string>{R"({"pairing_code":"LASTC-11111"})"});
}

TEST_F(Cli, CredentialAndWsUrlWithNoPoll) {
  RelayServer relay({});
  relay.add_session("given", "sekret");
  relay.add_pairing_code("ABCDE-12345", "paired", "other");
  std::thread relay_side([&] {
    auto peer = relay.next_control(PATIENCE);
    if (!peer) return;
    EXPECT_EQ(peer->target(), "/x");
    peer->first_message(PATIENCE);
    peer->close(1000);
  });
  // With a session and secret given, the pairing code is never sent, and --ws-url replaces the
  // relay address, which points at a closed port.
  auto outcome = run_cli({"norvane-connector", "--relay", "http://127.0.0.1:1", "--session", "given", "--session-secret",
                          "sekret", "--pairing-code", "ABCDE-12345", "--ws-url",
                          "ws://127.0.0.1:" + std::to_string(relay.port()) + "/x", "--no-poll"});
  // The relay thread is joined first so its EXPECT on the target has run before the checks below.
  relay_side.join();
  EXPECT_EQ(outcome.returncode, 0);
  EXPECT_EQ(outcome.stdout_text, "[connector] session: given\n[connector] connecting to ws://127.0.0.1:" +
                                     std::to_string(relay.port()) + "/x\n[connector] authenticated to session given\n");
  EXPECT_TRUE(relay.pairing_requests().empty());
  // The session secret must never appear in the connector's output.
  EXPECT_EQ(outcome.stdout_text.find("sekret"), std::string::npos);
}

/// norvane-connector with `options`, as Spawned takes it.
std::vector<std::string> connector_argv(std::vector<std::string> options) {
  // Spawned takes the full path of the executable as its first element.
  options.insert(options.begin(), binary("norvane-connector"));
  return options;
}

std::vector<std::string> credential_for(const RelayServer& relay) {
  return {"--relay", relay.base_url(), "--session", "s1", "--session-secret", "secret-1"};
}

TEST_F(Cli, StopSignalDuringAnAttemptEndsTheRunningCommandTearsDownAndPrintsStopped) {
  // Each of the three stop signals must end a command in progress the same way.
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    RelayServer relay({});
    relay.add_session("s1", "secret-1");
    TempDir dir;
    const auto pids = dir.path() / "pids";
    Spawned connector(connector_argv(credential_for(relay)));
    auto peer = accept_control(relay);
    ASSERT_NE(peer, nullptr);
    peer->send_text(long_shell_command(pids).dump());
    // Waiting for two entries in pids makes the signal arrive while the command is running.
    ASSERT_EQ(wait_for_pids(pids, 2).size(), 2u);

    connector.signal(number);
    // The connector closes the socket with code 1001, the WebSocket going-away status.
    EXPECT_EQ(peer->wait_closed(PATIENCE), 1001);
    EXPECT_EQ(connector.wait_exit(), 0);
    // No result message follows the close for the stopped command.
    EXPECT_FALSE(peer->receive(0ms).has_value());
    // The processes the command started must be gone as well.
    EXPECT_TRUE(processes_end(wait_for_pids(pids, 2)));
    EXPECT_TRUE(connector.output().ends_with("[connector] authenticated to session s1\n[connector] stopped\n"))
        << connector.output();
  }
}

TEST_F(Cli, StopSignalWhilePairingConnectingOrPausingPrintsStopped) {
  RelayServer::Options silent;
  // never_answer keeps the relay silent, so each phase is still in progress when the signal comes.
  silent.never_answer = true;
  RelayServer relay(silent);
  const std::string refused = "ws://127.0.0.1:1/x";
  struct Case {
    const char* phase;
    std::vector<std::string> options;
    std::string reached;  // output that shows the phase has begun
    int signal;
  };
  // The pause case points --ws-url at a closed port, so the connector fails and announces a 5
  // second wait before retrying.
  const Case cases[] = {
      {"pairing", {"--relay", relay.base_url(), "--pairing-code", "ABCDE-12345"}, "", SIGTERM},
      {"connecting", credential_for(relay), "[connector] connecting to ", SIGINT},
      {"pause", {"--session", "s1", "--session-secret", "secret-1", "--ws-url", refused}, "reconnecting in 5s", SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // The count before spawning lets the pairing case see when this connector's connection
    // arrives.
    const int accepted = relay.accepted_connections();
    Spawned connector(connector_argv(c.options));
    if (c.reached.empty()) {
      const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
      // Pairing prints nothing to wait for, so the case waits for a new accepted connection, for
      // at most PATIENCE.
      while (relay.accepted_connections() == accepted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    } else {
      ASSERT_TRUE(connector.wait_for_output(c.reached)) << connector.output();
    }
    connector.signal(c.signal);
    EXPECT_EQ(connector.wait_exit(), 0);
    EXPECT_TRUE(connector.output().ends_with("[connector] stopped\n")) << connector.output();
    // A stop during pairing must not be reported as a failed pairing.
    EXPECT_EQ(connector.output().find("Pairing failed"), std::string::npos) << connector.output();
  }
}

TEST_F(Cli, SecondStopSignalDuringTheStopEndsTheProcessAtOnce) {
  RelayServer relay({});
  relay.add_session("s1", "secret-1");
  Spawned connector(connector_argv(credential_for(relay)));
  auto peer = accept_control(relay);
  ASSERT_NE(peer, nullptr);
  // A relay that no longer reads holds the closing handshake for the close wait.
  peer->freeze();
  connector.signal(SIGTERM);
  // Half a second lets the first stop reach its close wait; the process must still be running
  // there.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(connector.running());
  connector.signal(SIGHUP);
  // The second signal ends the process at once, with status 128 plus the signal number.
  EXPECT_EQ(connector.wait_exit(), 128 + SIGHUP);
}

TEST_F(Cli, IgnoredInterruptStaysIgnoredThroughAttemptsAndPauses) {
  RelayServer relay({});
  relay.add_session("s1", "secret-1");
  // Spawned starts the connector with the interrupt signal ignored, and it must stay ignored.
  Spawned connector(connector_argv(credential_for(relay)), /*ignore_interrupt=*/true);
  auto peer = accept_control(relay);
  ASSERT_NE(peer, nullptr);
  std::this_thread::sleep_for(200ms);
  connector.interrupt();
  // No close within 500ms shows the interrupt did nothing during the session.
  EXPECT_FALSE(peer->wait_closed(500ms).has_value());
  // Closing from the relay side moves the connector into its pause between attempts.
  peer->close(1000);
  // Into the pause between attempts, where no watcher runs.
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (connector.output().find("reconnecting in") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  connector.interrupt();
  // A fresh control connection shows the connector went on to its next attempt after the second
  // interrupt.
  EXPECT_NE(accept_control(relay), nullptr);
  EXPECT_TRUE(connector.running());
  // Neither interrupt may lead to the stopped line.
  EXPECT_EQ(connector.output().find("stopped"), std::string::npos);
}

TEST_F(Cli, BadCaFileStopsEveryEntryAtStartAndCheckReportsFailure) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.pem").string();
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> ca_variable;
  };
  const Case cases[] = {
      {{"norvane-connector", "--ca-file", missing, "--pairing-code", "ABCDE-12345"}, std::nullopt},
      {{"norvane-connector", "--pairing-code", "ABCDE-12345"}, missing},
      {{"norvane-connector-headless"}, missing},
  };
  for (const auto& c : cases) {
    // nullopt unsets NORVANE_CA_FILE, so in the first case only the --ca-file option names the
    // missing file.
    ScopedEnv ca("NORVANE_CA_FILE", c.ca_variable);
    auto outcome = run_cli(c.argv);
    // A bad CA file is a startup error, so every entry exits with 1.
    EXPECT_EQ(outcome.returncode, 1) << c.argv[0];
    EXPECT_NE(outcome.stderr_text.find("cannot read the CA file " + missing), std::string::npos) << outcome.stderr_text;
    // stdout stays empty: the run stops before any connector message.
    EXPECT_EQ(outcome.stdout_text, "") << c.argv[0];
  }

  RelayServer relay({});
  auto passed = run_cli({"norvane-connector", "--check", "--relay", relay.base_url()});
  EXPECT_NE(passed.stdout_text.find("\u2713 pairing endpoint: HTTP "), std::string::npos) << passed.stdout_text;
  // --check probes the pairing endpoint without sending a pairing request.
  EXPECT_TRUE(relay.pairing_requests().empty());
  auto failed = run_cli({"norvane-connector", "--check", "--relay", "http://127.0.0.1:1"});
  EXPECT_EQ(failed.returncode, 1);
  // A failed check exits with 1 and names the step that failed.
  EXPECT_NE(failed.stdout_text.find("\u2717 TCP connect: ConnectionRefused"), std::string::npos) << failed.stdout_text;
}

}  // namespace
}  // namespace norvane::testing
