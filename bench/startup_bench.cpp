// Start-up time of the connector: from just before the process is spawned to
// the relay receiving the control socket's "auth", and to the console line
// "authenticated". Each run has a fresh temporary HOME.
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "devrelay/relay_server.h"

using namespace norvane::bench;
using norvane::devrelay::RelayServer;

namespace {

constexpr int RUNS = 30;
constexpr std::chrono::seconds PATIENCE{10};

struct Sample {
  double to_auth_ms;
  double to_line_ms;
};

std::optional<Sample> one_run(RelayServer& relay) {
  Clock::time_point started;
  ConnectorProcess connector(relay.base_url(), "bench", "bench-secret", &started);
  auto peer = relay.next_control(PATIENCE);
  if (!peer || !peer->first_message(PATIENCE)) return std::nullopt;
  auto auth_at = Clock::now();
  auto line_at = connector.wait_for_line("[connector] authenticated to session bench", PATIENCE);
  if (!line_at) return std::nullopt;
  return Sample{millis(auth_at - started), millis(*line_at - started)};
}

}  // namespace

int main() {
  RelayServer relay({});
  relay.add_session("bench", "bench-secret");
  one_run(relay);  // warm-up, not counted: fills the page cache
  std::vector<double> to_auth, to_line;
  for (int i = 0; i < RUNS; ++i) {
    auto sample = one_run(relay);
    if (!sample) {
      std::fprintf(stderr, "run %d: the connector did not authenticate\n", i);
      return 1;
    }
    to_auth.push_back(sample->to_auth_ms);
    to_line.push_back(sample->to_line_ms);
  }
  std::printf("connector start-up, %d runs (plus 1 warm-up), from spawn\n", RUNS);
  std::printf("%-32s %10s %10s %10s   %s\n", "", "median ms", "p90 ms", "max ms", "target");
  std::printf("%-32s %10.2f %10.2f %10.2f   %s\n", "relay receives \"auth\"", percentile(to_auth, 0.5),
              percentile(to_auth, 0.9), percentile(to_auth, 1.0), "< 20 ms");
  std::printf("%-32s %10.2f %10.2f %10.2f   %s\n", "\"authenticated\" line", percentile(to_line, 0.5),
              percentile(to_line, 0.9), percentile(to_line, 1.0), "< 20 ms");
  return 0;
}
