// Round trip of the unsupported-command reply through the control socket of a
// running connector, one command at a time, and the resident memory of the
// connected connector when idle.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "devrelay/relay_server.h"

using namespace norvane::bench;
using norvane::devrelay::RelayServer;

namespace {

// Warm-up round trips are run but not recorded, so the loop sends 10,200 commands with ids 0 to
// 10,199.
constexpr int WARM_UP = 200;
constexpr int COMMANDS = 10'000;
constexpr std::chrono::seconds PATIENCE{10};

// For example, command(7) gives {"command_id":7,"command_type":"noop"}.
std::string command(int id) { return R"({"command_id":)" + std::to_string(id) + R"(,"command_type":"noop"})"; }

}  // namespace

int main() {
  RelayServer relay({});
  relay.add_session("bench", "bench-secret");
  ConnectorProcess connector(relay.base_url(), "bench", "bench-secret");
  // The connector counts as authenticated only when the relay has a control peer, that peer's
  // first message arrived, and the console line appeared, each waited for up to PATIENCE.
  auto peer = relay.next_control(PATIENCE);
  if (!peer || !peer->first_message(PATIENCE) ||
      !connector.wait_for_line("[connector] authenticated", PATIENCE)) {
    std::fprintf(stderr, "the connector did not authenticate\n");
    return 1;
  }
  // A one-second pause before the first VmRSS reading.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_rss = status_kib(connector.pid(), "VmRSS");

  std::vector<double> round_trips;
  round_trips.reserve(COMMANDS);
  // Each command waits for its reply before the next is sent, so the figures measure latency, not
  // throughput.
  for (int i = 0; i < WARM_UP + COMMANDS; ++i) {
    auto sent = Clock::now();
    peer->send_text(command(i));
    auto reply = peer->receive(PATIENCE);
    auto received = Clock::now();
    // On a missing or wrong reply main returns 1, and the connector's destructor then sends it
    // SIGINT.
    if (!reply || reply->data.find("Unsupported command_type: noop") == std::string::npos) {
      std::fprintf(stderr, "command %d: no unsupported-command reply (%s)\n", i, reply ? reply->data.c_str() : "none");
      return 1;
    }
    if (i >= WARM_UP) round_trips.push_back(micros(received - sent));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after_rss = status_kib(connector.pid(), "VmRSS");
  const long hwm = status_kib(connector.pid(), "VmHWM");

  std::printf("unsupported-command round trip, %d commands one at a time (after %d warm-up)\n", COMMANDS, WARM_UP);
  std::printf("%-12s %10s   %s\n", "", "us", "target");
  std::printf("%-12s %10.1f   %s\n", "p50", percentile(round_trips, 0.50), "< 100 us");
  std::printf("%-12s %10.1f\n", "p99", percentile(round_trips, 0.99));
  // A quantile of 1.00 gives rank n, the largest value.
  std::printf("%-12s %10.1f\n", "max", percentile(round_trips, 1.00));
  std::printf("connector memory\n");
  // The status_kib figures are in kB; dividing by 1024 gives MB, and a missing field (-1) would
  // show as a negative value.
  std::printf("%-40s %8.2f MB   %s\n", "VmRSS connected, idle 1 s", idle_rss / 1024.0, "< 8 MB");
  std::printf("%-40s %8.2f MB\n", "VmRSS after the commands, idle 1 s", after_rss / 1024.0);
  std::printf("%-40s %8.2f MB\n", "VmHWM (peak) so far", hwm / 1024.0);
  return 0;
}
