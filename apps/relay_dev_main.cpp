// norvane-relay-dev: a development relay on loopback. It prints a fresh
// pairing code, serves pairing, the control socket and data sockets, sends the
// commands it reads as JSON lines and prints every reply. Each --tunnel opens
// a port on loopback that reaches an allow-listed service through the
// connector. Never installed.
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include <openssl/rand.h>

#include "devrelay/relay_server.h"
#include "norvane/build_config.h"
#include "norvane/json/wire.h"

namespace {

using norvane::devrelay::Millis;
using norvane::json::Json;

struct Options {
  std::uint16_t port = 8080;
  std::string code;
  std::string commands = "-";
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

/// Sends each command line to the connector and prints its reply, in order.
/// Returns false when the connection ended before all were answered.
bool send_commands(norvane::devrelay::Peer& peer, std::istream& input, int& next_id) {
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
    say("-> " + text);
    peer.send_text(text);
    // Tunnel errors may arrive between the replies; they are printed too.
    for (;;) {
      auto reply = peer.receive(Millis(24 * 3600 * 1000));
      if (!reply) return false;
      say("<- " + reply->data);
      auto parsed = norvane::json::parse(reply->data);
      if (!parsed || !parsed->is_object() || parsed->value("type", Json()) != "tunnel-error") break;
    }
  }
  return true;
}

int run_options(const Options& options) {
  norvane::devrelay::RelayServer::Options server_options;
  server_options.port = options.port;
  norvane::devrelay::RelayServer relay(server_options);
  const std::string code = options.code.empty() ? fresh_pairing_code() : options.code;
  const std::string session = "dev-" + fresh_token(8);
  relay.add_pairing_code(code, session, fresh_token(32));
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
    say("tunnel " + purpose + "/" + endpoint + ": connect to 127.0.0.1:" + std::to_string(port));
  }

  std::ifstream file;
  if (options.commands != "-") {
    file.open(options.commands);
    if (!file) throw std::runtime_error("cannot open command file " + options.commands);
  }
  std::istream& input = options.commands == "-" ? std::cin : file;

  int next_id = 1;
  for (;;) {
    auto peer = relay.next_control(Millis(24 * 3600 * 1000));
    if (!peer) continue;
    peer->first_message(Millis(30'000));
    say("connector connected to " + peer->target());
    const bool answered = send_commands(*peer, input, next_id);
    if (answered && options.close_when_done) {
      say("all commands answered; closing the session");
      peer->close(1000);
      peer->wait_closed(Millis(5'000));
      return 0;
    }
    auto code_seen = peer->wait_closed(Millis(24 * 3600 * 1000));
    say("connector disconnected (close status " + std::to_string(code_seen.value_or(-1)) + ")");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Development relay for the Norvane Connector, on 127.0.0.1 only."};
  Options options;
  app.add_option("--port", options.port, "TCP port on 127.0.0.1 (0: any free port)")->capture_default_str();
  app.add_option("--code", options.code, "pairing code to accept (default: a fresh random one)");
  app.add_option("--commands", options.commands, "file of commands as JSON lines, - for standard input")
      ->capture_default_str();
  app.add_flag("--close-when-done", options.close_when_done, "close the session once every command is answered");
  app.add_option("--tunnel", options.tunnels,
                 "PURPOSE/ENDPOINT[=PORT]: a loopback port whose clients reach that service through the connector");
  app.set_version_flag("--version", norvane::VERSION);
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  return norvane::apps::run_reporting_failures("norvane-relay-dev", [&] {
    return run_options(options);
  });
}
