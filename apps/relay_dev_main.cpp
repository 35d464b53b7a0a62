// norvane-relay-dev: a development relay. It prints a fresh pairing code,
// serves pairing, the control socket and data sockets, sends the commands it
// reads as JSON lines and prints every reply. Each --tunnel opens a port that
// reaches an allow-listed service through the connector. It listens on
// 127.0.0.1 unless --address names another of this machine's addresses (a
// network namespace's, say). Never installed.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include <openssl/rand.h>

#include "devrelay/relay_server.h"
#include "norvane/build_config.h"
#include "norvane/json/wire.h"
#include "norvane/process/files.h"

namespace {

using norvane::devrelay::Millis;
using norvane::devrelay::Peer;
using norvane::devrelay::RelayServer;
using norvane::json::Json;

constexpr Millis FOREVER{24 * 3600 * 1000};
/// How often a wait for a reply looks whether its control socket is still the one in use.
constexpr Millis REPLY_POLL{250};

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;
  std::string code;
  std::string commands = "-";
  std::string state;
  bool close_when_done = false;
  std::vector<std::string> tunnels;  // PURPOSE/ENDPOINT[=PORT]
};

void say(const std::string& line) { std::cout << "[relay] " << line << std::endl; }

std::string random_text(const char* alphabet, std::size_t alphabet_size, std::size_t length) {
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  std::string text;
  for (unsigned char byte : bytes) text.push_back(alphabet[byte % alphabet_size]);
  return text;
}

std::string fresh_pairing_code() {
  static const char ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  return random_text(ALPHABET, 32, 5) + "-" + random_text(ALPHABET, 32, 5);
}

std::string fresh_token(std::size_t length) {
  static const char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  return random_text(ALPHABET, 36, length);
}

/// The credential this relay issues at pairing.
struct IssuedSession {
  std::string id;
  std::string secret;
};

IssuedSession read_state(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file) throw std::runtime_error("cannot read the state file " + path);
  const auto state = norvane::json::parse(text.str());
  const Json* id = state && state->is_object() ? norvane::json::find_member(*state, "session_id") : nullptr;
  const Json* secret = state && state->is_object() ? norvane::json::find_member(*state, "session_secret") : nullptr;
  if (id == nullptr || !id->is_string() || secret == nullptr || !secret->is_string()) {
    throw std::runtime_error("the state file " + path + " holds no session_id and session_secret");
  }
  return {id->get<std::string>(), secret->get<std::string>()};
}

/// Writes the state beside `path` and renames it over the file, so that a
/// relay ended half-way leaves no truncated state. Created with mode 0600:
/// the secret is never readable by others, not even for a moment.
void write_state(const std::string& path, const IssuedSession& session) {
  const std::string temporary = path + ".tmp";
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  Json state;
  state["session_id"] = session.id;
  state["session_secret"] = session.secret;
  try {
    norvane::process::File file = norvane::process::create_private_file(temporary);
    file.write(norvane::json::dump_wire(state) + "\n");
    file.close();
  } catch (const std::system_error& failure) {
    throw std::system_error(failure.code(), "cannot write the state file " + temporary);
  }
  std::error_code renamed;
  std::filesystem::rename(temporary, path, renamed);
  if (renamed) throw std::system_error(renamed, "cannot replace the state file " + path);
}

/// The session to issue. With a state file it outlives the relay: read from
/// the file when there is one, otherwise made fresh and written there, so that
/// a restarted relay still accepts the connector that it paired.
IssuedSession issued_session(const std::string& state_path) {
  if (!state_path.empty() && std::filesystem::exists(state_path)) return read_state(state_path);
  IssuedSession session{"dev-" + fresh_token(8), fresh_token(32)};
  if (!state_path.empty()) write_state(state_path, session);
  return session;
}

/// The connector's control sockets as they come. Commands go to the newest:
/// a connector that reconnects has given up its old socket, and a socket
/// behind a dead link never reports its end.
class ControlSockets {
 public:
  explicit ControlSockets(RelayServer& relay) : relay_(relay) {}

  /// The newest open control socket, waiting for one when there is none. An
  /// older socket is let go: dropped, or reported when it has ended.
  Peer& current() {
    for (;;) {
      if (peer_ && !usable()) let_go();
      if (!newer_) newer_ = relay_.next_control(peer_ ? Millis(0) : FOREVER);
      if (newer_) {
        let_go();
        peer_ = std::move(newer_);
        peer_->first_message(Millis(30'000));
        say("connector connected to " + peer_->target());
      } else if (peer_) {
        return *peer_;
      }
    }
  }

  /// Whether the socket in use has ended or a newer one has come.
  bool stale() {
    if (!newer_) newer_ = relay_.next_control(Millis(0));
    return newer_ != nullptr || !usable();
  }

 private:
  bool usable() const { return peer_ && !peer_->wait_closed(Millis(0)); }

  void let_go() {
    if (!peer_) return;
    if (auto code = peer_->wait_closed(Millis(0))) {
      say("connector disconnected (close status " + std::to_string(*code) + ")");
    } else {
      say("a newer control socket replaces the previous one");
      peer_->drop();
    }
    peer_.reset();
  }

  RelayServer& relay_;
  std::shared_ptr<Peer> peer_;
  std::shared_ptr<Peer> newer_;
};

/// Sends each command line to the connector and prints its reply, in order.
/// A command whose control socket ends first has lost its reply; the next
/// goes to the socket of the reconnected connector.
void send_commands(ControlSockets& controls, std::istream& input) {
  int next_id = 1;
  std::string line;
  while (std::getline(input, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto command = norvane::json::parse(line);
    if (!command || !command->is_object()) {
      say("skipped a line that is not a JSON object");
      continue;
    }
    if (!command->contains("command_id")) (*command)["command_id"] = next_id++;
    const std::string text = norvane::json::dump_wire(*command);
    Peer& peer = controls.current();
    say("-> " + text);
    peer.send_text(text);
    // Tunnel errors may arrive between the replies; they are printed too.
    for (;;) {
      auto reply = peer.receive(REPLY_POLL);
      if (!reply) {
        if (!controls.stale()) continue;
        say("the reply is lost: its control socket is gone");
        break;
      }
      say("<- " + reply->data);
      auto parsed = norvane::json::parse(reply->data);
      if (!parsed || !parsed->is_object() || parsed->value("type", Json()) != "tunnel-error") break;
    }
  }
}

int run_options(const Options& options) {
  RelayServer::Options server_options;
  server_options.address = options.address;
  server_options.port = options.port;
  RelayServer relay(server_options);
  const std::string code = options.code.empty() ? fresh_pairing_code() : options.code;
  const IssuedSession session = issued_session(options.state);
  relay.add_pairing_code(code, session.id, session.secret);
  say("listening on " + relay.base_url());
  say("pairing code: " + code);
  for (const auto& tunnel : options.tunnels) {
    const auto slash = tunnel.find('/');
    const auto equals = tunnel.find('=', slash == std::string::npos ? 0 : slash);
    if (slash == std::string::npos) throw std::runtime_error("--tunnel takes PURPOSE/ENDPOINT[=PORT]: " + tunnel);
    const std::string purpose = tunnel.substr(0, slash);
    const std::string endpoint = tunnel.substr(slash + 1, equals == std::string::npos ? std::string::npos : equals - slash - 1);
    const auto wanted = equals == std::string::npos ? 0 : std::stoul(tunnel.substr(equals + 1));
    if (wanted > 65535) throw std::runtime_error("--tunnel port out of range: " + tunnel);
    const auto port = relay.expose_tunnel(purpose, endpoint, static_cast<std::uint16_t>(wanted));
    say("tunnel " + purpose + "/" + endpoint + ": connect to " + options.address + ":" + std::to_string(port));
  }

  std::ifstream file;
  if (options.commands != "-") {
    file.open(options.commands);
    if (!file) throw std::runtime_error("cannot open command file " + options.commands);
  }
  std::istream& input = options.commands == "-" ? std::cin : file;

  ControlSockets controls(relay);
  send_commands(controls, input);
  if (options.close_when_done) {
    Peer& peer = controls.current();
    say("all commands answered; closing the session");
    peer.close(1000);
    peer.wait_closed(Millis(5'000));
    return 0;
  }
  // Reports the connector's comings and goings until the relay is ended.
  for (;;) controls.current().wait_closed(Millis(1'000));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Development relay for the Norvane Connector, on 127.0.0.1 unless told otherwise."};
  Options options;
  app.add_option("--address", options.address, "address to listen on, for pairing, sockets and tunnels")
      ->capture_default_str();
  app.add_option("--port", options.port, "TCP port (0: any free port)")->capture_default_str();
  app.add_option("--code", options.code, "pairing code to accept (default: a fresh random one)");
  app.add_option("--commands", options.commands, "file of commands as JSON lines, - for standard input")
      ->capture_default_str();
  app.add_option("--state", options.state,
                 "file that keeps the issued session (id and secret, mode 0600) across restarts of the relay");
  app.add_flag("--close-when-done", options.close_when_done, "close the session once every command is answered");
  app.add_option("--tunnel", options.tunnels,
                 "PURPOSE/ENDPOINT[=PORT]: a port whose clients reach that service through the connector");
  app.set_version_flag("--version", norvane::VERSION);
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  return norvane::apps::run_reporting_failures("norvane-relay-dev", [&] {
    return run_options(options);
  });
}
