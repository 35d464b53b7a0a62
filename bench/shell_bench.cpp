// The "shell" command through the relay and the connector: (a) the round trip
// of `true` against a bare spawn and wait of `bash -lc true` in the same run,
// interleaved; (b) a command printing 100 MB: wall time and the connector's
// peak resident memory.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "devrelay/relay_server.h"
#include "norvane/process/runner.h"

using namespace norvane::bench;
using norvane::devrelay::Peer;
using norvane::devrelay::RelayServer;

namespace {

constexpr int WARM_UP = 10;
constexpr int RUNS = 200;
// PATIENCE bounds every wait on the relay and on the connector's console in phase (a); a wait that
// runs out makes connect or small_command throw.
constexpr std::chrono::seconds PATIENCE{10};
constexpr long OUTPUT_BYTES = 100'000'000;

// Returns only a peer whose connector has authenticated: the relay's next control socket, its
// first message, and the connector's "authenticated" console line must each arrive within
// PATIENCE, or this throws.
std::shared_ptr<Peer> connect(RelayServer& relay, ConnectorProcess& connector) {
  auto peer = relay.next_control(PATIENCE);
  if (!peer || !peer->first_message(PATIENCE) || !connector.wait_for_line("[connector] authenticated", PATIENCE)) {
    throw std::runtime_error("the connector did not authenticate");
  }
  return peer;
}

double bare_bash_true_us(const std::vector<std::string>& env) {
  auto started = Clock::now();
  pid_t pid = spawn({"/bin/bash", "-lc", "true"}, env);
  int status = 0;
  waitpid(pid, &status, 0);
  return micros(Clock::now() - started);
}

/// The connector's own runner, in this process: the run without the relay,
/// the socket and the connector's threads.
double runner_bash_true_us() {
  auto started = Clock::now();
  // The runner is given a 60 second limit, and a nonzero return code throws instead of recording a
  // time.
  auto outcome = norvane::process::detail::run({"bash", "-lc", "true"}, std::chrono::seconds(60));
  if (outcome.returncode != 0) throw std::runtime_error("bash -lc true failed in the runner");
  return micros(Clock::now() - started);
}

void small_command(RelayServer& relay) {
  ConnectorProcess connector(relay.base_url(), "bench", "bench-secret");
  auto peer = connect(relay, connector);
  // The bare spawn gets the connector's environment, HOME included, so both
  // read the same login profile.
  const auto env = environment_with_home(connector.home());
  const nlohmann::json payload = {{"command", "true"}};
  // This process runs the runner with the connector's HOME too.
  setenv("HOME", connector.home().c_str(), 1);
  std::vector<double> through_connector, bare, runner;
  double connector_cpu = 0;  // the connector's own threads, its children not counted
  // The text is serialized once and resent unchanged, command_id 1 included, so JSON building
  // stays out of the timed span.
  const std::string text = nlohmann::json{{"command_id", 1}, {"command_type", "shell"}, {"payload", payload}}.dump();
  for (int i = 0; i < WARM_UP + RUNS; ++i) {
    // From handing the prepared text to the relay until the relay has the reply.
    const double cpu_before = cpu_seconds(connector.pid());
    auto sent = Clock::now();
    peer->send_text(text);
    auto reply = peer->receive(PATIENCE);
    double round_trip = micros(Clock::now() - sent);
    // The CPU difference spans only the round trip, not the bare and runner timings that follow,
    // and warm-up runs add nothing to it.
    if (i >= WARM_UP) connector_cpu += cpu_seconds(connector.pid()) - cpu_before;
    if (!reply) throw std::runtime_error("no reply to the shell command");
    const auto result = nlohmann::json::parse(reply->data).at("result");
    if (result.value("ok", false) != true) throw std::runtime_error("shell true failed: " + result.dump());
    // The bare and runner timings follow each round trip in the same iteration, so the three
    // series interleave and a slow spell of the machine falls on all of them.
    double spawn_wait = bare_bash_true_us(env);
    double in_runner = runner_bash_true_us();
    // Warm-up runs are still sent and checked, but their times are dropped.
    if (i < WARM_UP) continue;
    through_connector.push_back(round_trip);
    bare.push_back(spawn_wait);
    runner.push_back(in_runner);
  }
  double connector_median = percentile(through_connector, 0.5);
  double bare_median = percentile(bare, 0.5);
  std::printf("(a) shell `true`, %d runs each, interleaved (after %d warm-up)\n", RUNS, WARM_UP);
  std::printf("%-40s %10s %10s\n", "", "median us", "p95 us");
  std::printf("%-40s %10.0f %10.0f\n", "shell command through relay+connector", connector_median,
              percentile(through_connector, 0.95));
  std::printf("%-40s %10.0f %10.0f\n", "bare posix_spawn+waitpid bash -lc true", bare_median, percentile(bare, 0.95));
  std::printf("%-40s %10.0f %10.0f\n", "process::detail::run in this process", percentile(runner, 0.5),
              percentile(runner, 0.95));
  // connector_cpu / RUNS * 1e6 gives microseconds per command; with 100 ticks per second one tick
  // is 10000 us, so a single command's figure can only be whole ticks and the mean is what carries
  // meaning.
  std::printf("%-40s %10.0f us (clock ticks of %.0f us: a mean over the runs)\n",
              "connector CPU per command, own threads", connector_cpu / RUNS * 1e6, 1e6 / sysconf(_SC_CLK_TCK));
  // For example, a connector median of 4200 us against a bare median of 4000 us prints 1.050, just
  // at the target.
  std::printf("%-40s %10.3f   target <= 1.05\n", "ratio of medians (connector / bare)", connector_median / bare_median);
  std::printf("%-40s %10.3f\n", "ratio of p95 (connector / bare)",
              percentile(through_connector, 0.95) / percentile(bare, 0.95));
}

void large_output(RelayServer& relay) {
  ConnectorProcess connector(relay.base_url(), "bench", "bench-secret");
  auto peer = connect(relay, connector);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // VmHWM is the resident peak over the process's life, so the reading after the reply covers the
  // command and everything before it.
  const long hwm_before = status_kib(connector.pid(), "VmHWM");
  const nlohmann::json payload = {
      {"command", "head -c " + std::to_string(OUTPUT_BYTES) + " /dev/zero | tr '\\0' 'a'"}, {"timeout", 120}};
  nlohmann::json message = {{"command_id", 2}, {"command_type", "shell"}, {"payload", payload}};
  auto sent = Clock::now();
  peer->send_text(message.dump());
  auto reply = peer->receive(std::chrono::seconds(180));
  double wall_s = millis(Clock::now() - sent) / 1000.0;
  const long hwm = status_kib(connector.pid(), "VmHWM");
  if (!reply) throw std::runtime_error("no reply to the 100 MB command");
  auto result = nlohmann::json::parse(reply->data).at("result");
  auto stdout_size = result.at("stdout").get_ref<const std::string&>().size();
  std::printf("(b) shell printing %ld bytes (reply %zu bytes, stdout %zu bytes, ok %s)\n", OUTPUT_BYTES,
              reply->data.size(), stdout_size, result.value("ok", false) ? "true" : "false");
  std::printf("%-40s %10.2f s\n", "round trip wall time", wall_s);
  std::printf("%-40s %10.1f MB\n", "connector VmHWM before the command", hwm_before / 1024.0);
  std::printf("%-40s %10.1f MB\n", "connector VmHWM after the reply", hwm / 1024.0);
  // hwm is in KiB, so hwm * 1024 is bytes; e.g. 150000 KiB is 153.6 MB, a ratio of 1.54 against
  // the 100 MB output.
  std::printf("%-40s %10.2f x\n", "ratio peak / output", hwm * 1024.0 / static_cast<double>(OUTPUT_BYTES));
  std::printf("%-40s %10.2f x   target <= 1.6x\n", "ratio peak / reply",
              hwm * 1024.0 / static_cast<double>(reply->data.size()));
}

}  // namespace

int main() {
  RelayServer relay({});
  relay.add_session("bench", "bench-secret");
  // Either phase throwing ends the program with status 1, and large_output runs only after
  // small_command has completed.
  try {
    small_command(relay);
    large_output(relay);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
