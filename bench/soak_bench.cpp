// Soak: one long-lived process goes through many cycles and its descriptors,
// threads and memory are read at cycles 1, 10, 100, 1000, ...
//
//   soak_bench [--cycles N] [--check]
//
// Session soak: one run_connector (the pause between attempts cut to zero)
// against the development relay; each cycle the relay opens the control
// socket, sends a "shell" command, takes its reply and drops the connection
// (every other cycle with a close frame instead), and the connector
// reconnects. Controller soak: one ConnectorController paired with a fresh
// code and stopped, N times. With --check the program exits 1 when the
// descriptor or thread count at the last checkpoint differs from the one at
// cycle 10 (after the first cycles have filled the pools), or when a cycle
// failed; the figures are printed either way.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devrelay/relay_server.h"
#include "norvane/controller/controller.h"
#include "norvane/json/wire.h"
#include "norvane/relay/console.h"
#include "norvane/relay/session.h"
#include "norvane/relay/stop_flag.h"

namespace {

using namespace std::chrono_literals;
using norvane::devrelay::Peer;
using norvane::devrelay::RelayServer;
using norvane::json::Json;

struct Usage {
  long cycle = 0;
  int descriptors = 0;
  int threads = 0;
  long rss_kb = 0;
};

int count_entries(const char* dir) {
  int count = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(d);
  }
  return count;
}

Usage usage_now(long cycle) {
  Usage usage;
  usage.cycle = cycle;
  usage.descriptors = count_entries("/proc/self/fd") - 1;  // less the directory being read
  usage.threads = count_entries("/proc/self/task");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kb = std::stol(line.substr(6));
  }
  return usage;
}

bool checkpoint(long cycle) {
  for (long mark = 1; mark <= cycle; mark *= 10) {
    if (mark == cycle) return true;
  }
  return false;
}

/// A cycle; it calls `steady` once at the same point of every cycle (so that
/// threads and sockets that live only for part of a cycle count alike).
using Cycle = std::function<bool(long cycle, const std::function<void()>& steady)>;

/// Runs `cycle` for 1..cycles, recording usage at the checkpoints and the last
/// cycle, and prints them. True when descriptors and threads at the end equal
/// those at cycle 10 and every cycle succeeded.
bool soak(const char* name, long cycles, const Cycle& cycle) {
  std::vector<Usage> marks;
  long failures = 0;
  const auto started = std::chrono::steady_clock::now();
  for (long i = 1; i <= cycles; ++i) {
    const bool mark = checkpoint(i) || i == cycles;
    if (!cycle(i, [&] {
          if (mark) marks.push_back(usage_now(i));
        })) {
      ++failures;
      std::fprintf(stderr, "soak_bench: %s: cycle %ld failed\n", name, i);
      if (failures > 3) break;
    }
  }
  if (marks.empty()) marks.push_back(usage_now(0));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s: %ld cycles in %.1f s, %ld failed\n", name, cycles, seconds, failures);
  std::printf("  %8s %12s %8s %10s\n", "cycle", "descriptors", "threads", "RSS (KB)");
  for (const auto& mark : marks) {
    std::printf("  %8ld %12d %8d %10ld\n", mark.cycle, mark.descriptors, mark.threads, mark.rss_kb);
  }
  std::fflush(stdout);
  const Usage* settled = nullptr;
  for (const auto& mark : marks) {
    if (mark.cycle == 10) settled = &mark;
  }
  const Usage& last = marks.back();
  const bool flat = settled == nullptr || (settled->descriptors == last.descriptors && settled->threads == last.threads);
  if (!flat) std::fprintf(stderr, "soak_bench: %s: descriptors or threads grew after cycle 10\n", name);
  return flat && failures == 0;
}

/// One session cycle on the relay side: the next control socket, a command
/// and its reply (the steady point: the connector is serving), then the end
/// of the connection.
bool session_cycle(RelayServer& relay, long i, const std::function<void()>& steady) {
  auto peer = relay.next_control(10s);
  if (!peer || !peer->first_message(10s)) return false;
  Json command = {{"command_id", i}, {"command_type", "shell"}};
  command["payload"]["command"] = "echo cycle " + std::to_string(i);
  peer->send_text(norvane::json::dump_wire(command));
  auto reply = peer->receive(30s);
  if (!reply || reply->data.find("cycle " + std::to_string(i)) == std::string::npos) return false;
  steady();
  if (i % 2 == 0) {
    peer->drop();
  } else {
    peer->close(1000);
  }
  return peer->wait_closed(10s).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  long cycles = 1000;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::stol(argv[++i]);
    } else if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else {
      std::fprintf(stderr, "usage: soak_bench [--cycles N] [--check]\n");
      return 2;
    }
  }
  norvane::relay::set_console_sink([](std::string_view) {});

  RelayServer relay({});
  relay.add_session("soak", "soak-secret");
  norvane::relay::StopFlag stop;
  norvane::relay::ConnectorOptions options;
  options.relay = relay.base_url();
  options.session = "soak";
  options.session_secret = "soak-secret";
  options.poll_seconds = std::chrono::seconds(0);
  options.stop_event = &stop;
  std::thread connector([&] { norvane::relay::run_connector(options); });
  const bool session_ok = soak("session (connect, command, drop)", cycles, [&](long i, const std::function<void()>& steady) { return session_cycle(relay, i, steady); });
  stop.set();
  connector.join();

  norvane::controller::ConnectorController controller(relay.base_url());
  // The steady point: the controller stopped, its worker gone.
  const bool controller_ok = soak("controller (pair, connect, stop)", cycles, [&](long i, const std::function<void()>& steady) {
    const std::string code = "SOAK" + std::to_string(i);
    relay.add_pairing_code(code, "soak", "soak-secret");
    if (!controller.start(code)) return false;
    const auto peer = relay.next_control(10s);
    const bool connected = peer != nullptr;
    for (int wait = 0; connected && wait < 1000 && controller.status() != norvane::controller::ConnectorState::CONNECTED;
         ++wait) {
      std::this_thread::sleep_for(1ms);
    }
    const bool reached = controller.status() == norvane::controller::ConnectorState::CONNECTED;
    controller.stop();
    // The relay's side of the socket is closed too before the count.
    if (peer) peer->wait_closed(10s);
    steady();
    return connected && reached && !controller.is_running();
  });
  if (!check) return 0;
  return session_ok && controller_ok ? 0 : 1;
}
