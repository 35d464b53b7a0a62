// The archive commands through the relay and the connector, against the
// loopback cluster (scripts/cluster start):
// (a) "fetch-archive" of a 100 MB tree of mixed files against
//     `tar --format=pax -cf - | gzip -9 | base64 -w0` on the same tree in the
//     same run: wall times, their ratio, and the connector's peak resident
//     memory against the Base64 text it returned;
// (b) "stage-archive" of a 100 MB payload: Base64 decoding and writing in this
//     process (throughput), the whole command through the connector, and the
//     rise of the connector's peak resident memory against the command's text.
// The facts file is $NORVANE_CLUSTER_FACTS, default build/cluster/facts.env.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "devrelay/relay_server.h"
#include "norvane/text/base64.h"

using namespace norvane::bench;
using norvane::devrelay::Peer;
using norvane::devrelay::RelayServer;

namespace {

constexpr std::chrono::seconds PATIENCE{20};
constexpr std::chrono::seconds LONG_PATIENCE{600};
constexpr int ROUNDS = 2;

std::map<std::string, std::string> read_facts() {
  const char* given = std::getenv("NORVANE_CLUSTER_FACTS");
  const std::string file = given != nullptr ? given : std::string(NORVANE_BINARY_DIR) + "/../cluster/facts.env";
  std::ifstream in(file);
  if (!in) throw std::runtime_error("no cluster facts at " + file + " (run scripts/cluster start)");
  std::map<std::string, std::string> facts;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find("='");
    if (line.empty() || line[0] == '#' || eq == std::string::npos || line.back() != '\'') continue;
    facts[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
  }
  return facts;
}

/// Runs a shell script with bash and waits; throws on a non-zero exit.
double shell_seconds(const std::string& script) {
  const auto started = Clock::now();
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  pid_t pid = spawn({"/bin/bash", "-c", script}, std::move(env));
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + script);
  return millis(Clock::now() - started) / 1000.0;
}

std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

/// Sends a command and parses its reply; `seconds`, when given, is set to the
/// time from sending until the whole reply had arrived (this side's parsing
/// of the reply is not the connector's work).
nlohmann::json command(Peer& peer, int id, const std::string& type, const nlohmann::json& payload,
                       std::chrono::seconds patience, std::size_t* reply_size = nullptr, double* seconds = nullptr) {
  const auto sent = Clock::now();
  peer.send_text(nlohmann::json{{"command_id", id}, {"command_type", type}, {"payload", payload}}.dump());
  auto reply = peer.receive(patience);
  if (seconds != nullptr) *seconds = millis(Clock::now() - sent) / 1000.0;
  if (!reply) throw std::runtime_error("no reply to " + type);
  if (reply_size != nullptr) *reply_size = reply->data.size();
  return nlohmann::json::parse(reply->data).at("result");
}

/// The connector's public key in the test account's authorized keys while it lives.
class AuthorizedLine {
 public:
  AuthorizedLine(std::string file, std::string line) : file_(std::move(file)), line_(std::move(line)) {
    while (!line_.empty() && (line_.back() == '\n' || line_.back() == ' ')) line_.pop_back();
    std::ofstream(file_, std::ios::app) << line_ << "\n";
  }
  ~AuthorizedLine() {
    std::ifstream in(file_);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line != line_) kept += line + "\n";
    }
    in.close();
    std::ofstream(file_, std::ios::trunc) << kept;
  }

 private:
  std::string file_;
  std::string line_;
};

struct Cluster {
  std::map<std::string, std::string> facts;
  nlohmann::json identity() const {
    return {{"host", facts.at("SSH_HOST")},
            {"user", facts.at("CLUSTER_USER")},
            {"port", std::stoi(facts.at("SSH_PORT"))},
            {"cluster_name", "bench"}};
  }
};

std::shared_ptr<Peer> connect(RelayServer& relay, ConnectorProcess& connector) {
  auto peer = relay.next_control(PATIENCE);
  if (!peer || !peer->first_message(PATIENCE) || !connector.wait_for_line("[connector] authenticated", PATIENCE)) {
    throw std::runtime_error("the connector did not authenticate");
  }
  return peer;
}

/// About 100 MB of mixed files in the test account's home: random binaries,
/// Base64 text, log-like text and many small files in nested directories.
std::string make_tree(const Cluster& cluster) {
  const std::string tree = cluster.facts.at("CLUSTER_HOME") + "/bench-tree-" + std::to_string(getpid());
  shell_seconds("set -e; mkdir -p " + quote(tree) + " && cd " + quote(tree) +
                " && for i in $(seq 20); do head -c 2000000 /dev/urandom > rand_$i.bin; done"
                " && for i in $(seq 10); do head -c 1500000 /dev/urandom | base64 > b64_$i.txt; done"
                " && for i in $(seq 10); do seq -f \"%g INFO step value=$RANDOM ok\" 1 90000 > log_$i.log; done"
                " && for d in $(seq 40); do mkdir -p small/d$d/.hidden; for f in $(seq 40); do"
                "    { head -c 5000 /dev/urandom | base64; seq $f 800; } > small/d$d/f$f.txt; done;"
                "    ln -s ../../rand_1.bin small/d$d/link.bin; done"
                " && chown -R " + quote(cluster.facts.at("CLUSTER_USER")) + " " + quote(tree));
  return tree;
}

double tree_bytes(const std::string& tree) {
  TempDir out;
  shell_seconds("du -sb --apparent-size " + quote(tree) + " | cut -f1 > " + out.path() + "/size");
  std::ifstream in(out.path() + "/size");
  double bytes = 0;
  in >> bytes;
  return bytes;
}

void fetch(RelayServer& relay, const Cluster& cluster, ConnectorProcess& connector, Peer& peer) {
  const std::string tree = make_tree(cluster);
  const double bytes = tree_bytes(tree);
  std::vector<double> pipeline, through_connector, rsync_only;
  std::size_t b64_size = 0, reply_size = 0;
  long hwm_before = status_kib(connector.pid(), "VmHWM");
  long hwm_after_fetch = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    pipeline.push_back(shell_seconds("tar --format=pax -cf - -C " + quote(tree) +
                                     " . | gzip -9 | base64 -w0 > /dev/null"));
    nlohmann::json payload = cluster.identity();
    payload["remote_path"] = tree;
    double seconds = 0;
    const nlohmann::json result =
        command(peer, 10 + round, "fetch-archive", payload, LONG_PATIENCE, &reply_size, &seconds);
    through_connector.push_back(seconds);
    if (result.value("ok", false) != true) throw std::runtime_error("fetch-archive failed: " + result.dump().substr(0, 2000));
    b64_size = result.at("archive_b64").get_ref<const std::string&>().size();
    hwm_after_fetch = status_kib(connector.pid(), "VmHWM");

    TempDir down;
    payload = cluster.identity();
    payload["remote_path"] = tree + "/";
    payload["local_path"] = down.path() + "/";
    const nlohmann::json copied = command(peer, 20 + round, "rsync-download", payload, LONG_PATIENCE, nullptr, &seconds);
    rsync_only.push_back(seconds);
    if (copied.value("ok", false) != true) throw std::runtime_error("rsync-download failed: " + copied.dump());
  }
  shell_seconds("rm -rf " + quote(tree));

  const double pipe_s = percentile(pipeline, 0.5), fetch_s = percentile(through_connector, 0.5);
  const double rsync_s = percentile(rsync_only, 0.5);
  std::printf("(a) fetch-archive of a tree of %.1f MB (mixed files), %d rounds, medians\n", bytes / 1e6, ROUNDS);
  std::printf("%-52s %9.2f s\n", "tar --format=pax | gzip -9 | base64 -w0 (reference)", pipe_s);
  std::printf("%-52s %9.2f s\n", "fetch-archive through relay+connector", fetch_s);
  std::printf("%-52s %9.2f s\n", "  of which alone: rsync-download of the same tree", rsync_s);
  std::printf("%-52s %9.3f   target <= 1.15\n", "ratio fetch-archive / pipeline", fetch_s / pipe_s);
  std::printf("%-52s %9.3f\n", "ratio (fetch-archive - rsync) / pipeline", (fetch_s - rsync_s) / pipe_s);
  std::printf("%-52s %9.1f MB (reply %.1f MB)\n", "Base64 text returned", static_cast<double>(b64_size) / 1e6,
              static_cast<double>(reply_size) / 1e6);
  std::printf("%-52s %9.1f MB\n", "connector VmHWM before", hwm_before / 1024.0);
  std::printf("%-52s %9.1f MB\n", "connector VmHWM after the fetches", hwm_after_fetch / 1024.0);
  std::printf("%-52s %9.2f x   target <= 1.6x\n", "ratio peak / Base64 text",
              hwm_after_fetch * 1024.0 / static_cast<double>(b64_size));
  (void)relay;
}

void stage(const Cluster& cluster, ConnectorProcess& connector, Peer& peer) {
  TempDir work;
  shell_seconds("cd " + work.path() + " && head -c 100000000 /dev/urandom > payload.bin && tar -czf payload.tar.gz payload.bin"
                " && rm payload.bin");
  std::ifstream in(work.path() + "/payload.tar.gz", std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string b64 = norvane::text::base64_encode(archive);

  // Decoding and writing alone, a slice at a time as the handler does on the
  // loop thread.
  std::vector<double> decode_write;
  for (int round = 0; round < 3; ++round) {
    const auto started = Clock::now();
    std::ofstream out(work.path() + "/decoded.tar.gz", std::ios::binary | std::ios::trunc);
    norvane::text::Base64Decoder decoder;
    std::string bytes;
    constexpr std::size_t SLICE = 4 * 1024 * 1024;
    for (std::size_t at = 0; at < b64.size(); at += SLICE) {
      bytes.clear();
      decoder.decode(std::string_view(b64).substr(at, SLICE), bytes);
      out << bytes;
    }
    bytes.clear();
    decoder.finish(bytes);
    out << bytes;
    out.close();
    decode_write.push_back(millis(Clock::now() - started) / 1000.0);
  }
  const double decode_s = percentile(decode_write, 0.5);

  const std::string remote_dir = cluster.facts.at("CLUSTER_HOME") + "/bench-stage-" + std::to_string(getpid());
  nlohmann::json payload = cluster.identity();
  payload["archive_name"] = "payload.tar.gz";
  payload["archive_b64"] = b64;
  payload["remote_dir"] = remote_dir;
  // The peak so far (the fetches') is set back to the present size, so that
  // the peak after the command is the stage's own.
  std::ofstream(std::string("/proc/") + std::to_string(connector.pid()) + "/clear_refs") << "5";
  const long rss_before = status_kib(connector.pid(), "VmRSS");
  double stage_s = 0;
  const nlohmann::json result = command(peer, 30, "stage-archive", payload, LONG_PATIENCE, nullptr, &stage_s);
  const long hwm = status_kib(connector.pid(), "VmHWM");
  shell_seconds("rm -rf " + quote(remote_dir));
  if (result.value("ok", false) != true) throw std::runtime_error("stage-archive failed: " + result.dump());

  std::printf("(b) stage-archive of a %.1f MB archive (%.1f MB of Base64)\n", static_cast<double>(archive.size()) / 1e6,
              static_cast<double>(b64.size()) / 1e6);
  std::printf("%-52s %9.3f s  = %.0f MB/s of Base64, %.0f MB/s written\n", "decode + write in this process (median of 3)",
              decode_s, static_cast<double>(b64.size()) / 1e6 / decode_s,
              static_cast<double>(archive.size()) / 1e6 / decode_s);
  std::printf("%-52s %9.2f s\n", "stage-archive through relay+connector (upload+untar)", stage_s);
  std::printf("%-52s %9.1f MB -> %.1f MB\n", "connector VmRSS before -> VmHWM after", rss_before / 1024.0,
              hwm / 1024.0);
  std::printf("%-52s %9.2f x   target <= 2x\n", "ratio peak rise / Base64 text",
              (hwm - rss_before) * 1024.0 / static_cast<double>(b64.size()));
}

}  // namespace

int main() {
  try {
    Cluster cluster{read_facts()};
    // ssh records the cluster's host key in a file of this run, not in the
    // account's own known hosts.
    TempDir tools;
    std::ofstream(tools.path() + "/known_hosts")
        << "[" << cluster.facts.at("SSH_HOST") << "]:" << cluster.facts.at("SSH_PORT") << " "
        << cluster.facts.at("SSH_HOST_PUBLIC_KEY") << "\n";
    {
      std::ofstream wrapper(tools.path() + "/ssh");
      wrapper << "#!/bin/sh\nexec /usr/bin/ssh -o UserKnownHostsFile=" << tools.path() << "/known_hosts \"$@\"\n";
    }
    std::filesystem::permissions(tools.path() + "/ssh", std::filesystem::perms::owner_all);
    setenv("PATH", (tools.path() + ":" + std::getenv("PATH")).c_str(), 1);

    RelayServer relay({});
    relay.add_session("bench", "bench-secret");
    ConnectorProcess connector(relay.base_url(), "bench", "bench-secret");
    auto peer = connect(relay, connector);
    const nlohmann::json key = command(*peer, 1, "get-public-key", cluster.identity(), PATIENCE);
    AuthorizedLine authorized(cluster.facts.at("CLUSTER_AUTHORIZED_KEYS"), key.at("public_key_text").get<std::string>());

    fetch(relay, cluster, connector, *peer);
    stage(cluster, connector, *peer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archive_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
