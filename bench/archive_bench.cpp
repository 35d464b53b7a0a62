// The archive commands through the relay and the connector, against the
// loopback cluster (scripts/cluster start), each beside the same work done by
// hand with the same programs and arguments, the two alternating, five rounds,
// medians:
// (0) Base64 encoding and decoding in memory, and decoding into a file as the
//     "stage-archive" handler does;
// (a) "fetch-archive" of a 100 MB tree of mixed files against `rsync -az` of
//     the tree into a local directory followed by
//     `tar --format=pax -cf - . | gzip -9 | base64 -w0`, timed as one; the
//     archive's size against `gzip -9` of the same tar stream; the
//     connector's peak resident memory against the Base64 text it returned;
// (b) "stage-archive" of a 100 MB archive against `base64 -d` to a file,
//     `ssh mkdir -p`, `rsync -az` of the file and `ssh 'cd && tar -xzf && ls'`;
//     the connector's spans (command sent -> first ssh started, first ssh ->
//     reply received, seen through the ssh wrapper's start log), and the rise
//     of its peak resident memory against the command's text.
// Command texts are prepared before the clock starts; a span runs from
// handing the text to the relay's writer until the relay's reader holds the
// whole reply. The machine is shared, so single figures are noisy: compare
// the medians.
// Arguments "fetch" or "stage" run only that part (Base64 always runs).
// The facts file is $NORVANE_CLUSTER_FACTS, default build/cluster/facts.env.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "devrelay/relay_server.h"
#include "norvane/commands/archive.h"
#include "norvane/text/base64.h"

using namespace norvane::bench;
using norvane::devrelay::Peer;
using norvane::devrelay::RelayServer;

namespace {

constexpr std::chrono::seconds PATIENCE{20};
constexpr std::chrono::seconds LONG_PATIENCE{600};
constexpr int ROUNDS = 5;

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

/// The first line of what a shell script prints.
std::string shell_output(const std::string& script) {
  TempDir out;
  shell_seconds("{ " + script + "; } > " + out.path() + "/out");
  std::ifstream in(out.path() + "/out");
  std::string line;
  std::getline(in, line);
  return line;
}

std::string quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

std::string list(const std::vector<double>& values) {
  std::string text;
  for (double v : values) {
    char piece[32];
    std::snprintf(piece, sizeof piece, "%s%.2f", text.empty() ? "" : " ", v);
    text += piece;
  }
  return text;
}

/// The text of a command message whose payload gets `large_field` set to
/// `large_text` (Base64, so nothing to escape): built before any clock starts.
std::string command_text(int id, const std::string& type, nlohmann::json payload, const std::string& large_field = "",
                         const std::string& large_text = "") {
  constexpr std::string_view MARK = "@large@";
  if (!large_field.empty()) payload[large_field] = MARK;
  std::string text = nlohmann::json{{"command_id", id}, {"command_type", type}, {"payload", payload}}.dump();
  if (!large_field.empty()) text.replace(text.find(MARK), MARK.size(), large_text);
  return text;
}

/// Hands a prepared command text to the relay and waits for the reply; the
/// seconds from handing it over until the relay had the whole reply.
double timed_command(Peer& peer, std::string text, std::chrono::seconds patience, std::string& reply) {
  const auto sent = Clock::now();
  peer.send_text(std::move(text));
  auto message = peer.receive(patience);
  const double seconds = millis(Clock::now() - sent) / 1000.0;
  if (!message) throw std::runtime_error("no reply to a command");
  reply = std::move(message->data);
  return seconds;
}

nlohmann::json result_of(const std::string& reply) { return nlohmann::json::parse(reply).at("result"); }

nlohmann::json command(Peer& peer, int id, const std::string& type, const nlohmann::json& payload) {
  std::string reply;
  timed_command(peer, command_text(id, type, payload), PATIENCE, reply);
  return result_of(reply);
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

/// The cluster, and how a hand-run ssh or rsync reaches it with the
/// connector's own key and options.
struct Cluster {
  std::map<std::string, std::string> facts;
  std::string key;
  nlohmann::json identity() const {
    return {{"host", facts.at("SSH_HOST")},
            {"user", facts.at("CLUSTER_USER")},
            {"port", std::stoi(facts.at("SSH_PORT"))},
            {"cluster_name", "bench"}};
  }
  std::string ssh_options() const {
    return "-i " + quote(key) + " -p " + facts.at("SSH_PORT") +
           " -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=accept-new";
  }
  std::string ssh() const { return "ssh " + ssh_options() + " " + account(); }
  std::string rsync() const { return "rsync -az -e " + quote("ssh " + ssh_options()); }
  std::string account() const { return facts.at("CLUSTER_USER") + "@" + facts.at("SSH_HOST"); }
};

/// ssh on PATH is a wrapper that pins the cluster's host key in a file of
/// this run and notes the wall-clock time of every start, for the spans.
class SshWrapper {
 public:
  explicit SshWrapper(const Cluster& cluster) {
    std::ofstream(dir_.path() + "/known_hosts") << "[" << cluster.facts.at("SSH_HOST")
                                                 << "]:" << cluster.facts.at("SSH_PORT") << " "
                                                 << cluster.facts.at("SSH_HOST_PUBLIC_KEY") << "\n";
    {
      std::ofstream wrapper(dir_.path() + "/ssh");
      wrapper << "#!/bin/bash\necho \"$EPOCHREALTIME\" >> " << log() << "\nexec /usr/bin/ssh -o UserKnownHostsFile="
              << dir_.path() << "/known_hosts \"$@\"\n";
    }
    std::filesystem::permissions(dir_.path() + "/ssh", std::filesystem::perms::owner_all);
    setenv("PATH", (dir_.path() + ":" + std::getenv("PATH")).c_str(), 1);
  }
  std::string log() const { return dir_.path() + "/starts"; }
  void clear() const { std::ofstream(log(), std::ios::trunc); }
  /// Wall-clock seconds of the first start since clear; 0 when none.
  double first_start() const {
    std::ifstream in(log());
    double when = 0;
    in >> when;
    return when;
  }

 private:
  TempDir dir_;
};

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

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

void base64_speeds(const std::string& archive, const std::string& b64, const std::string& work) {
  std::vector<double> encode, decode, decode_to_file;
  for (int round = 0; round < ROUNDS; ++round) {
    auto started = Clock::now();
    const std::string text = norvane::text::base64_encode(archive);
    encode.push_back(millis(Clock::now() - started) / 1000.0);
    if (text != b64) throw std::runtime_error("Base64 encodings differ");

    started = Clock::now();
    const std::string bytes = norvane::text::base64_decode(b64);
    decode.push_back(millis(Clock::now() - started) / 1000.0);
    if (bytes != archive) throw std::runtime_error("Base64 decoding differs");

    const std::string file = work + "/decoded-" + std::to_string(round);
    started = Clock::now();
    norvane::commands::detail::write_new_file_from_base64(file, b64);
    decode_to_file.push_back(millis(Clock::now() - started) / 1000.0);
    std::filesystem::remove(file);
  }
  const double bytes_mb = static_cast<double>(archive.size()) / 1e6, text_mb = static_cast<double>(b64.size()) / 1e6;
  std::printf("(0) Base64 of a %.1f MB archive (%.1f MB of text), %d rounds, medians\n", bytes_mb, text_mb, ROUNDS);
  std::printf("%-52s %9.0f MB/s of bytes (%.0f MB/s of text)   target >= 1000\n", "encode in memory",
              bytes_mb / median(encode), text_mb / median(encode));
  std::printf("%-52s %9.0f MB/s of text (%.0f MB/s of bytes)   target >= 1000\n", "decode in memory",
              text_mb / median(decode), bytes_mb / median(decode));
  std::printf("%-52s %9.0f MB/s of text (%.0f MB/s written)\n", "decode into a new file (the handler's path)",
              text_mb / median(decode_to_file), bytes_mb / median(decode_to_file));
}

void fetch(const Cluster& cluster, const std::string& tree, ConnectorProcess& connector, Peer& peer) {
  const double bytes = std::stod(shell_output("du -sb --apparent-size " + quote(tree) + " | cut -f1"));
  TempDir work;
  const std::string local = work.path() + "/local";
  const std::string by_hand = "mkdir " + quote(local) + " && " + cluster.rsync() + " " + cluster.account() + ":" +
                              quote(tree + "/") + " " + quote(local + "/") + " && cd " + quote(local) +
                              " && tar --format=pax -cf - . | gzip -9 | base64 -w0 > " + work.path() + "/hand.b64";
  nlohmann::json payload = cluster.identity();
  payload["remote_path"] = tree;

  std::vector<double> hand, through_connector;
  std::string b64;
  std::size_t hand_b64_size = 0;
  const long hwm_before = status_kib(connector.pid(), "VmHWM");
  for (int round = 0; round < ROUNDS; ++round) {
    shell_seconds("rm -rf " + quote(local));
    hand.push_back(shell_seconds(by_hand));
    hand_b64_size = std::filesystem::file_size(work.path() + "/hand.b64");

    std::string reply;
    through_connector.push_back(
        timed_command(peer, command_text(10 + round, "fetch-archive", payload), LONG_PATIENCE, reply));
    const nlohmann::json result = result_of(reply);
    if (result.value("ok", false) != true) throw std::runtime_error("fetch-archive failed: " + result.dump().substr(0, 2000));
    b64 = result.at("archive_b64").get<std::string>();
  }
  const long hwm_after = status_kib(connector.pid(), "VmHWM");

  // The connector's archive against gzip -9 of the very tar stream it holds.
  const std::string archive = norvane::text::base64_decode(b64);
  std::ofstream(work.path() + "/connector.tar.gz", std::ios::binary) << archive;
  const double gzip9 = std::stod(shell_output("gzip -dc " + work.path() + "/connector.tar.gz | gzip -9 | wc -c"));
  const double tar_bytes = std::stod(shell_output("gzip -dc " + work.path() + "/connector.tar.gz | wc -c"));
  shell_seconds("rm -rf " + quote(tree));

  const double hand_s = median(hand), fetch_s = median(through_connector);
  std::printf("(a) fetch-archive of a tree of %.1f MB (mixed files), %d rounds alternating, medians\n", bytes / 1e6,
              ROUNDS);
  std::printf("%-52s %9.2f s   [%s]\n", "by hand: rsync -az, then tar | gzip -9 | base64 -w0", hand_s, list(hand).c_str());
  std::printf("%-52s %9.2f s   [%s]\n", "fetch-archive through relay+connector", fetch_s,
              list(through_connector).c_str());
  std::printf("%-52s %9.3f   target <= 0.80\n", "ratio fetch-archive / by hand", fetch_s / hand_s);
  std::printf("%-52s %9.0f bytes (tar stream %.0f bytes)\n", "archive: connector's", static_cast<double>(archive.size()),
              tar_bytes);
  std::printf("%-52s %9.0f bytes\n", "archive: gzip -9 of the same tar stream", gzip9);
  std::printf("%-52s %9.4f   target <= 1.01\n", "ratio of sizes connector / gzip -9",
              static_cast<double>(archive.size()) / gzip9);
  std::printf("%-52s %9.1f MB (by hand %.1f MB)\n", "Base64 text returned", static_cast<double>(b64.size()) / 1e6,
              static_cast<double>(hand_b64_size) / 1e6);
  std::printf("%-52s %9.1f MB -> %.1f MB\n", "connector VmHWM before -> after the fetches", hwm_before / 1024.0,
              hwm_after / 1024.0);
  std::printf("%-52s %9.2f x   target <= 1.6x\n", "ratio peak / Base64 text",
              hwm_after * 1024.0 / static_cast<double>(b64.size()));
}

/// A 100 MB archive of random bytes, as tar -czf makes it.
std::string make_stage_archive() {
  TempDir work;
  shell_seconds("cd " + work.path() + " && head -c 100000000 /dev/urandom > payload.bin && tar -czf payload.tar.gz payload.bin");
  std::ifstream in(work.path() + "/payload.tar.gz", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void stage(const Cluster& cluster, const SshWrapper& wrapper, const std::string& archive, const std::string& b64,
           ConnectorProcess& connector, Peer& peer) {
  TempDir work;
  std::ofstream(work.path() + "/text.b64", std::ios::binary) << b64;

  const std::string remote_dir = cluster.facts.at("CLUSTER_HOME") + "/bench-stage-" + std::to_string(getpid());
  const std::string local_file = work.path() + "/payload.tar.gz";
  const std::string by_hand = "base64 -d " + work.path() + "/text.b64 > " + local_file + " && " + cluster.ssh() +
                              " " + quote("mkdir -p -- " + quote(remote_dir)) + " && " + cluster.rsync() + " " +
                              local_file + " " + cluster.account() + ":" + quote(remote_dir + "/") + " && " +
                              cluster.ssh() + " " +
                              quote("cd -- " + quote(remote_dir) + " && tar -xzf payload.tar.gz && ls -lah") +
                              " > /dev/null";
  nlohmann::json payload = cluster.identity();
  payload["archive_name"] = "payload.tar.gz";
  payload["remote_dir"] = remote_dir;

  std::vector<double> hand, through_connector, to_first_ssh, first_ssh_to_reply, peak_rise;
  for (int round = 0; round < ROUNDS; ++round) {
    shell_seconds("rm -rf " + quote(remote_dir) + " " + local_file);
    hand.push_back(shell_seconds(by_hand));
    shell_seconds("rm -rf " + quote(remote_dir));

    std::string text = command_text(30 + round, "stage-archive", payload, "archive_b64", b64);
    // The peak so far is set back to the present size, so that the peak
    // after the command is this command's own.
    std::ofstream(std::string("/proc/") + std::to_string(connector.pid()) + "/clear_refs") << "5";
    const long rss_before = status_kib(connector.pid(), "VmRSS");
    wrapper.clear();
    const double sent_wall = wall_seconds();
    std::string reply;
    const double seconds = timed_command(peer, std::move(text), LONG_PATIENCE, reply);
    through_connector.push_back(seconds);
    peak_rise.push_back((status_kib(connector.pid(), "VmHWM") - rss_before) * 1024.0 / static_cast<double>(b64.size()));
    const double first_ssh = wrapper.first_start();
    to_first_ssh.push_back(first_ssh - sent_wall);
    first_ssh_to_reply.push_back(seconds - (first_ssh - sent_wall));
    const nlohmann::json result = result_of(reply);
    if (result.value("ok", false) != true) throw std::runtime_error("stage-archive failed: " + result.dump());
  }
  shell_seconds("rm -rf " + quote(remote_dir));

  const double hand_s = median(hand), stage_s = median(through_connector);
  std::printf("(b) stage-archive of a %.1f MB archive (%.1f MB of Base64), %d rounds alternating, medians\n",
              static_cast<double>(archive.size()) / 1e6, static_cast<double>(b64.size()) / 1e6, ROUNDS);
  std::printf("%-52s %9.2f s   [%s]\n", "by hand: base64 -d, ssh mkdir, rsync -az, ssh tar", hand_s,
              list(hand).c_str());
  std::printf("%-52s %9.2f s   [%s]\n", "stage-archive through relay+connector", stage_s,
              list(through_connector).c_str());
  std::printf("%-52s %9.2f s   [%s]\n", "  of which: command sent -> first ssh started", median(to_first_ssh),
              list(to_first_ssh).c_str());
  std::printf("%-52s %9.2f s   [%s]\n", "  of which: first ssh started -> reply received", median(first_ssh_to_reply),
              list(first_ssh_to_reply).c_str());
  std::printf("%-52s %9.3f   target <= 1.10\n", "ratio stage-archive / by hand", stage_s / hand_s);
  std::printf("%-52s %9.2f x   target <= 2x\n", "ratio peak rise / Base64 text (median)", median(peak_rise));
}

}  // namespace

int main(int argc, char** argv) {
  // With arguments, only the parts named ("fetch", "stage") run.
  const std::vector<std::string> parts(argv + 1, argv + argc);
  const auto wanted = [&](const std::string& part) {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  std::unique_ptr<ConnectorProcess> connector;
  try {
    Cluster cluster{read_facts(), {}};
    const SshWrapper wrapper(cluster);

    // Everything slow is prepared before the connector connects: the control
    // socket then never waits long for the relay's next message.
    const std::string tree = wanted("fetch") ? make_tree(cluster) : "";
    const std::string archive = make_stage_archive();
    const std::string b64 = norvane::text::base64_encode(archive);
    {
      TempDir work;
      base64_speeds(archive, b64, work.path());
    }

    RelayServer relay({});
    relay.add_session("bench", "bench-secret");
    connector = std::make_unique<ConnectorProcess>(relay.base_url(), "bench", "bench-secret");
    auto peer = connect(relay, *connector);
    const nlohmann::json key = command(*peer, 1, "get-public-key", cluster.identity());
    cluster.key = key.at("private_key").get<std::string>();
    AuthorizedLine authorized(cluster.facts.at("CLUSTER_AUTHORIZED_KEYS"), key.at("public_key_text").get<std::string>());

    if (wanted("fetch")) fetch(cluster, tree, *connector, *peer);
    if (wanted("stage")) stage(cluster, wrapper, archive, b64, *connector, *peer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archive_bench: %s\n", e.what());
    if (connector) std::fprintf(stderr, "connector's console:\n%s", connector->console().c_str());
    return 1;
  }
  return 0;
}
