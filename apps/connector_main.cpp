// norvane-connector: the command-line connector, settings from options.
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli.h"

#include "norvane/build_config.h"
#include "norvane/relay/session.h"

namespace {

struct Options {
  std::string relay = norvane::DEFAULT_RELAY;
  std::optional<std::string> pairing_code;
  std::optional<std::string> session;
  std::optional<std::string> session_secret;
  std::optional<std::string> ws_url;
  bool no_poll = false;
};

void setup_options(CLI::App& app, Options& options) {
  // A repeated option takes its last value, so a wrapper script's defaults
  // can be overridden by options added after them.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--relay", options.relay);
  app.add_option("--pairing-code", options.pairing_code, "one-time pairing code from the Connector Setup page");
  app.add_option("--session", options.session, "session id (requires --session-secret)");
  app.add_option("--session-secret", options.session_secret, "session secret (dev/testing)");
  app.add_option("--ws-url", options.ws_url);
  app.add_flag("--no-poll", options.no_poll);
  app.set_version_flag("--version", norvane::VERSION);
}

void run_options(const Options& options) {
  norvane::relay::ConnectorOptions run;
  run.relay = options.relay;
  run.pairing_code = options.pairing_code;
  if (!run.pairing_code) {
    // Taken as it is: an untrimmed code of blanks still counts as given.
    const char* from_environment = std::getenv("NORVANE_PAIRING_CODE");
    if (from_environment != nullptr && *from_environment != '\0') run.pairing_code = from_environment;
  }
  run.session = options.session;
  run.session_secret = options.session_secret;
  run.ws_url = options.ws_url;
  run.poll = !options.no_poll;
  run.catch_interrupt = true;
  norvane::relay::run_connector(run);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Norvane Connector: links this workstation to the Norvane platform through its relay."};
  Options options;
  setup_options(app, options);
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  return norvane::apps::run_reporting_failures("norvane-connector", [&] {
    run_options(options);
    return 0;
  });
}
