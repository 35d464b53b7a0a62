// Throughput of one tunnel (client → development relay → data socket →
// connector → service, and back) against socat and an ssh -L forward through
// the loopback cluster's sshd, all measured in this run; then the connector's
// memory per idle tunnel with 1000 tunnels open, and while a service that does
// not read holds a tunnel up.
//
// The connector runs in a child process forked before any thread starts, with
// an allow-list that names the two loopback services of this run: a sink that
// reads everything and a source that sends a fixed stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench_support.h"
#include "devrelay/relay_server.h"
#include "norvane/json/wire.h"
#include "norvane/process/stop_signals.h"
#include "norvane/relay/session.h"
#include "support/cluster.h"

using namespace norvane::bench;
using norvane::devrelay::Millis;
using norvane::devrelay::RelayServer;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t STREAM_BYTES = 256 * 1024 * 1024;
constexpr int RUNS = 5;
constexpr int IDLE_TUNNELS = 1000;
constexpr std::size_t HELD_BYTES = 256 * 1024 * 1024;
constexpr Millis PATIENCE{30'000};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
  std::exit(1);
}

/// The sink (reads and counts every connection until its end, unless held)
/// and the source (sends STREAM_BYTES on every connection, then closes), on
/// one event loop of their own.
class Services {
 public:
  Services()
      : sink_(io_, {asio::ip::make_address("127.0.0.1"), 0}), source_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_sink(), asio::detached);
    asio::co_spawn(io_, accept_source(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Services() {
    io_.stop();
    thread_.join();
  }

  /// Connections accepted from now on are left unread.
  void hold_new(bool hold) { hold_ = hold; }
  int sink_connections() const { return sink_accepted_; }
  std::uint16_t sink_port() const { return sink_.local_endpoint().port(); }
  std::uint16_t source_port() const { return source_.local_endpoint().port(); }

  /// Waits until a sink connection ended after `bytes` bytes.
  bool wait_sink_done(std::size_t bytes, Millis timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_.contains(bytes); });
  }
  void forget_finished() {
    std::lock_guard lock(mutex_);
    finished_.clear();
  }

 private:
  asio::awaitable<void> accept_sink() {
    for (;;) {
      auto [ec, socket] = co_await sink_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++sink_accepted_;
      if (hold_) {
        held_.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io_, drain(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> drain(tcp::socket socket) {
    std::vector<char> buffer(256 * 1024);
    std::size_t total = 0;
    for (;;) {
      auto [ec, size] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      total += size;
    }
    std::lock_guard lock(mutex_);
    finished_.insert(total);
    changed_.notify_all();
  }

  asio::awaitable<void> accept_source() {
    for (;;) {
      auto [ec, socket] = co_await source_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, pour(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> pour(tcp::socket socket) {
    const std::vector<char> chunk(256 * 1024, 'x');
    for (std::size_t sent = 0; sent < STREAM_BYTES; sent += chunk.size()) {
      auto [ec, size] = co_await asio::async_write(socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16> rest;
    co_await socket.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  tcp::acceptor sink_;
  tcp::acceptor source_;
  std::atomic<bool> hold_{false};
  std::atomic<int> sink_accepted_{0};
  std::vector<tcp::socket> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<std::size_t> finished_;
  std::thread thread_;
};

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

int connect_to(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_listening(std::uint16_t port) {
  const auto deadline = Clock::now() + PATIENCE;
  while (Clock::now() < deadline) {
    int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/// Client → service: seconds until the sink has seen every byte and the end.
double upload(Services& services, std::uint16_t port) {
  services.forget_finished();
  const std::vector<char> chunk(64 * 1024, 'u');
  const auto started = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) fail("cannot connect to port " + std::to_string(port));
  for (std::size_t sent = 0; sent < STREAM_BYTES;) {
    ssize_t n = write(fd, chunk.data(), std::min(chunk.size(), STREAM_BYTES - sent));
    if (n <= 0) fail("upload through port " + std::to_string(port) + " broke off");
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  if (!services.wait_sink_done(STREAM_BYTES, PATIENCE * 4)) fail("the sink did not get the whole stream");
  const auto elapsed = Clock::now() - started;
  close(fd);
  return std::chrono::duration<double>(elapsed).count();
}

/// Service → client: seconds until the client has every byte.
double download(std::uint16_t port) {
  std::vector<char> buffer(256 * 1024);
  const auto started = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) fail("cannot connect to port " + std::to_string(port));
  std::size_t received = 0;
  while (received < STREAM_BYTES) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) fail("download through port " + std::to_string(port) + " ended after " + std::to_string(received));
    received += static_cast<std::size_t>(n);
  }
  const auto elapsed = Clock::now() - started;
  close(fd);
  return std::chrono::duration<double>(elapsed).count();
}

/// Runs one measurement (seconds for STREAM_BYTES) and keeps the best rate, in MB/s.
template <class Measure>
void keep_best(double& best, Measure measure) {
  best = std::max(best, STREAM_BYTES / 1e6 / measure());
}

/// A child process ended by SIGTERM when the owner goes.
class Child {
 public:
  Child(std::vector<std::string> argv) : pid_(spawn(std::move(argv), environment_with_home(getenv("HOME") ? getenv("HOME") : "/tmp"))) {}
  ~Child() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

/// The connector's session runner in a child process. The fork happens before
/// the benchmark starts any thread; the child waits for the relay and the
/// services' ports, then runs until SIGINT.
class ConnectorChild {
 public:
  ConnectorChild() {
    int fds[2];
    if (pipe(fds) != 0) fail("cannot create a pipe");
    pid_ = fork();
    if (pid_ < 0) fail("cannot fork");
    if (pid_ == 0) {
      close(fds[1]);
      run(fds[0]);
    }
    close(fds[0]);
    write_fd_ = fds[1];
  }
  ~ConnectorChild() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

  void start(const std::string& relay, std::uint16_t sink_port, std::uint16_t source_port) {
    const std::string line = relay + " " + std::to_string(sink_port) + " " + std::to_string(source_port) + "\n";
    if (write(write_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("cannot start the connector");
    close(write_fd_);
  }

 private:
  [[noreturn]] static void run(int read_fd) {
    std::string line;
    char c = 0;
    while (read(read_fd, &c, 1) == 1 && c != '\n') line += c;
    std::istringstream words(line);
    norvane::relay::ConnectorOptions options;
    int sink_port = 0;
    int source_port = 0;
    words >> options.relay >> sink_port >> source_port;
    if (!words) _exit(3);
    options.session = "bench";
    options.session_secret = "bench-secret";
    options.poll = false;
    static norvane::relay::StopFlag stop;
    norvane::process::watch_stop_signals([](int) { stop.set(); });
    options.stop_event = &stop;
    options.tunnels.targets = {
        {{"bench", "sink"}, norvane::relay::TunnelTarget{"127.0.0.1", static_cast<std::uint16_t>(sink_port)}},
        {{"bench", "source"}, norvane::relay::TunnelTarget{"127.0.0.1", static_cast<std::uint16_t>(source_port)}},
    };
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    norvane::relay::run_connector(options);
    _exit(0);
  }

  pid_t pid_ = -1;
  int write_fd_ = -1;
};

struct Row {
  const char* path;
  double up = 0;
  double down = 0;
};

/// CPU seconds a process spent while it carried the runs of each direction.
struct CpuUse {
  double up = 0;
  double down = 0;
};

/// Runs `measure` and adds what `pid` spent on CPU meanwhile to `total`.
template <class Measure>
double charged(pid_t pid, double& total, Measure measure) {
  const double before = cpu_seconds(pid);
  const double seconds = measure();
  total += cpu_seconds(pid) - before;
  return seconds;
}

}  // namespace

int main() {
  ConnectorChild connector;  // first: no thread may exist when it forks
  Services services;
  const std::uint16_t sink_port = services.sink_port();
  const std::uint16_t source_port = services.source_port();
  RelayServer relay({});
  relay.add_session("bench", "bench-secret");
  connector.start(relay.base_url(), sink_port, source_port);
  auto control = relay.next_control(PATIENCE);
  if (!control || !control->first_message(PATIENCE)) fail("the connector did not authenticate");
  const std::uint16_t tunnel_up = relay.expose_tunnel("bench", "sink");
  const std::uint16_t tunnel_down = relay.expose_tunnel("bench", "source");

  const std::uint16_t socat_up = free_port();
  const std::uint16_t socat_down = free_port();
  Child socat_sink({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(socat_up) + ",bind=127.0.0.1,reuseaddr,fork",
                    "TCP:127.0.0.1:" + std::to_string(sink_port)});
  Child socat_source({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(socat_down) + ",bind=127.0.0.1,reuseaddr,fork",
                      "TCP:127.0.0.1:" + std::to_string(source_port)});
  if (!wait_listening(socat_up) || !wait_listening(socat_down)) fail("socat did not listen");

  // ssh -L through the loopback cluster's sshd, with a key of this run.
  std::optional<Row> ssh_row;
  TempDir ssh_dir;
  std::unique_ptr<Child> ssh;
  std::unique_ptr<norvane::testing::AuthorizedKey> authorized;
  const std::uint16_t ssh_up = free_port();
  const std::uint16_t ssh_down = free_port();
  if (auto facts = norvane::testing::load_cluster_facts()) {
    const std::string key = ssh_dir.path() + "/id_ed25519";
    const std::string known_hosts = ssh_dir.path() + "/known_hosts";
    const pid_t keygen = spawn({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}, environment_with_home(ssh_dir.path()));
    int status = 0;
    waitpid(keygen, &status, 0);
    std::ifstream public_key(key + ".pub");
    std::string line;
    std::getline(public_key, line);
    authorized = std::make_unique<norvane::testing::AuthorizedKey>(*facts, line);
    std::ofstream(known_hosts) << facts->known_hosts_line() << "\n";
    ssh = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/ssh", "-N", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
        "-o", "UserKnownHostsFile=" + known_hosts, "-o", "StrictHostKeyChecking=yes", "-o",
        "ExitOnForwardFailure=yes", "-L", "127.0.0.1:" + std::to_string(ssh_up) + ":127.0.0.1:" + std::to_string(sink_port),
        "-L", "127.0.0.1:" + std::to_string(ssh_down) + ":127.0.0.1:" + std::to_string(source_port), "-p",
        std::to_string(facts->port), facts->user + "@" + facts->host});
    if (!wait_listening(ssh_up) || !wait_listening(ssh_down)) fail("ssh -L did not listen");
    ssh_row = Row{"ssh -L (loopback sshd)"};
  } else {
    std::fprintf(stderr, "no loopback cluster (scripts/cluster start): ssh -L is left out\n");
  }

  Row tunnel_row{"connector tunnel (dev relay)"};
  Row socat_row{"socat"};
  // The paths take turns, run after run, so that a slow spell of the machine
  // falls on all of them rather than on one.
  CpuUse connector_cpu;
  CpuUse ssh_cpu;
  for (int run = 0; run < RUNS; ++run) {
    keep_best(tunnel_row.up,
              [&] { return charged(connector.pid(), connector_cpu.up, [&] { return upload(services, tunnel_up); }); });
    keep_best(socat_row.up, [&] { return upload(services, socat_up); });
    if (ssh_row) {
      keep_best(ssh_row->up, [&] { return charged(ssh->pid(), ssh_cpu.up, [&] { return upload(services, ssh_up); }); });
    }
    keep_best(tunnel_row.down,
              [&] { return charged(connector.pid(), connector_cpu.down, [&] { return download(tunnel_down); }); });
    keep_best(socat_row.down, [&] { return download(socat_down); });
    if (ssh_row) {
      keep_best(ssh_row->down, [&] { return charged(ssh->pid(), ssh_cpu.down, [&] { return download(ssh_down); }); });
    }
  }

  std::printf("one tunnel, %zu MiB per run, best of %d runs\n", STREAM_BYTES >> 20, RUNS);
  std::printf("%-30s %14s %14s\n", "", "to service", "from service");
  for (const Row* row : {&tunnel_row, &socat_row, ssh_row ? &*ssh_row : nullptr}) {
    if (row != nullptr) std::printf("%-30s %9.0f MB/s %9.0f MB/s\n", row->path, row->up, row->down);
  }
  std::printf("%-30s %12.2fx  %12.2fx   target >= 0.7x\n", "connector / socat", tunnel_row.up / socat_row.up,
              tunnel_row.down / socat_row.down);
  if (ssh_row) {
    std::printf("%-30s %12.2fx  %12.2fx   target >= 2x\n", "connector / ssh -L", tunnel_row.up / ssh_row->up,
                tunnel_row.down / ssh_row->down);
  }
  // What one process of each path spends per GB carried: the connector does
  // its half of the tunnel's work (the relay the other), the ssh client its
  // half of the forward's (sshd the other).
  const double carried_gb = RUNS * (STREAM_BYTES / 1e9);
  std::printf("%-30s %9.2f s/GB %9.2f s/GB\n", "CPU: connector", connector_cpu.up / carried_gb,
              connector_cpu.down / carried_gb);
  if (ssh_row) {
    std::printf("%-30s %9.2f s/GB %9.2f s/GB\n", "CPU: ssh client", ssh_cpu.up / carried_gb,
                ssh_cpu.down / carried_gb);
  }
  ssh.reset();
  authorized.reset();

  // Memory: 1000 idle tunnels to the sink.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = status_kib(connector.pid(), "VmRSS");
  const int first_id = 1'000'000;
  for (int i = 0; i < IDLE_TUNNELS; ++i) {
    control->send_text(R"({"type":"tunnel-open","tunnel_id":)" + std::to_string(first_id + i) +
                       R"(,"purpose":"bench","endpoint":"sink"})");
  }
  std::vector<std::shared_ptr<norvane::devrelay::Peer>> idle;
  while (idle.size() < IDLE_TUNNELS) {
    auto data = relay.next_data(PATIENCE);
    if (!data) fail("only " + std::to_string(idle.size()) + " idle tunnels opened");
    auto auth = norvane::json::parse(data->first_message(PATIENCE).value_or(norvane::devrelay::Message{}).data);
    const auto* id = auth ? norvane::json::find_member(*auth, "tunnel_id") : nullptr;
    if (id != nullptr && id->is_number_integer() && id->get<long>() >= first_id) idle.push_back(data);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long with_idle = status_kib(connector.pid(), "VmRSS");

  // Back-pressure: a tunnel whose service never reads, fed far more than any buffer holds.
  services.hold_new(true);
  const int held_id = 2'000'000;
  control->send_text(R"({"type":"tunnel-open","tunnel_id":)" + std::to_string(held_id) +
                     R"(,"purpose":"bench","endpoint":"sink"})");
  std::shared_ptr<norvane::devrelay::Peer> held;
  while (!held) {
    auto data = relay.next_data(PATIENCE);
    if (!data) fail("the held tunnel did not open");
    auto auth = norvane::json::parse(data->first_message(PATIENCE).value_or(norvane::devrelay::Message{}).data);
    const auto* id = auth ? norvane::json::find_member(*auth, "tunnel_id") : nullptr;
    if (id != nullptr && id->is_number_integer() && id->get<long>() == held_id) held = data;
  }
  const std::string megabyte(1024 * 1024, 'h');
  for (std::size_t sent = 0; sent < HELD_BYTES; sent += megabyte.size()) held->send_binary(megabyte);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long while_held = status_kib(connector.pid(), "VmRSS");

  std::printf("connector memory (VmRSS)\n");
  std::printf("%-52s %8.1f MB\n", "before the idle tunnels", before / 1024.0);
  std::printf("%-52s %8.1f MB\n", "with 1000 idle tunnels", with_idle / 1024.0);
  std::printf("%-52s %8.1f KB   target <= 100 KB\n", "per idle tunnel",
              static_cast<double>(with_idle - before) / IDLE_TUNNELS);
  std::printf("%-52s %8.1f MB\n", "after 256 MiB sent to a service that does not read",
              while_held / 1024.0);
  return 0;
}
