// tunnel_connector: the command-line connector with a tunnel allow-list
// taken from its options instead of the built-in one, for the chaos scripts
// that carry tunnels to services of their own. Stops on SIGINT, SIGTERM or
// SIGHUP as norvane-connector does. Never installed.
//
//   tunnel_connector --relay URL --pairing-code CODE --target PURPOSE/ENDPOINT=HOST:PORT ...
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli.h"
#include "norvane/build_config.h"
#include "norvane/relay/session.h"

namespace {

struct Options {
  std::string relay;
  std::string pairing_code;
  std::vector<std::string> targets;  // PURPOSE/ENDPOINT=HOST:PORT
};

/// One allow-list entry from PURPOSE/ENDPOINT=HOST:PORT.
std::pair<std::pair<std::string, std::string>, norvane::relay::TunnelTarget> parse_target(const std::string& text) {
  const auto slash = text.find('/');
  const auto equals = text.find('=', slash == std::string::npos ? 0 : slash);
  const auto colon = text.rfind(':');
  if (slash == std::string::npos || equals == std::string::npos || colon == std::string::npos || colon < equals) {
    throw std::runtime_error("--target takes PURPOSE/ENDPOINT=HOST:PORT: " + text);
  }
  const auto port = std::stoul(text.substr(colon + 1));
  if (port == 0 || port > 65535) throw std::runtime_error("--target port out of range: " + text);
  return {{text.substr(0, slash), text.substr(slash + 1, equals - slash - 1)},
          {text.substr(equals + 1, colon - equals - 1), static_cast<std::uint16_t>(port)}};
}

int run_options(const Options& options) {
  norvane::relay::ConnectorOptions run;
  run.relay = options.relay;
  run.pairing_code = options.pairing_code;
  run.tunnels.targets.clear();
  for (const auto& text : options.targets) run.tunnels.targets.insert(parse_target(text));
  norvane::apps::run_connector_until_signalled(std::move(run));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The command-line connector with a tunnel allow-list from its options (chaos scripts)."};
  Options options;
  app.add_option("--relay", options.relay)->required();
  app.add_option("--pairing-code", options.pairing_code)->required();
  app.add_option("--target", options.targets, "PURPOSE/ENDPOINT=HOST:PORT: an allow-listed tunnel destination");
  app.set_version_flag("--version", norvane::VERSION);
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  return norvane::apps::run_reporting_failures("tunnel_connector", [&] { return run_options(options); });
}
