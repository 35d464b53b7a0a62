// norvane-connector: the command-line connector, settings from options.
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli.h"

#include "norvane/build_config.h"
#include "norvane/diagnostics/check.h"
#include "norvane/process/environment.h"
#include "norvane/relay/session.h"
#include "norvane/relay/transport.h"

namespace {

// Settings the command line fills in; an optional left empty means the option was not given, which
// run_options uses to fall back on the environment or leave a setting to the connector.
struct Options {
  std::string relay = norvane::DEFAULT_RELAY;
  std::optional<std::string> pairing_code;
  std::optional<std::string> session;
  std::optional<std::string> session_secret;
  std::optional<std::string> ws_url;
  bool no_poll = false;
  std::optional<std::string> ca_file;
  bool check = false;
};

// Binds each option to a member of `options` by reference, so `options` must outlive the parse
// that main runs afterwards.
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
  app.add_option("--ca-file", options.ca_file,
                 "PEM file of CA certificates trusted for the relay in addition to the system's "
                 "(default: NORVANE_CA_FILE)");
  app.add_flag("--check", options.check,
               "check the way to the relay (with --relay) and the local programs, then exit: 0 when all pass");
  app.set_version_flag("--version", norvane::VERSION);
}

int run_options(const Options& options) {
  // An explicit --ca-file takes precedence over NORVANE_CA_FILE; either way the CA choice is made
  // before the check or the connector opens any connection.
  if (options.ca_file) {
    norvane::relay::use_ca_file(*options.ca_file);
  } else {
    norvane::relay::use_ca_file_from_environment();
  }
  // --check only looks at --relay; every other option is ignored, and the process exits 0 or 1
  // from the check's result without starting the connector.
  if (options.check) {
    norvane::diagnostics::CheckOptions check;
    check.relay = options.relay;
    return norvane::diagnostics::run_check(check, std::cout) ? 0 : 1;
  }

  norvane::relay::ConnectorOptions run;
  run.relay = options.relay;
  run.pairing_code = options.pairing_code;
  // The option wins over the environment: NORVANE_PAIRING_CODE is read only when --pairing-code is
  // absent, and an empty value leaves the code unset.
  if (!run.pairing_code) {
    // Taken as it is: an untrimmed code of blanks still counts as given.
    auto from_environment = norvane::process::environment_variable("NORVANE_PAIRING_CODE");
    if (from_environment && !from_environment->empty()) run.pairing_code = std::move(*from_environment);
  }
  run.session = options.session;
  run.session_secret = options.session_secret;
  run.ws_url = options.ws_url;
  // Polling stays on unless --no-poll is given.
  run.poll = !options.no_poll;
  // Returns once the connector stops, signalled or not; an exception it throws reaches
  // run_reporting_failures and becomes status 1.
  norvane::apps::run_connector_until_signalled(std::move(run));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Norvane Connector: links this workstation to the Norvane platform through its relay."};
  Options options;
  setup_options(app, options);
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  return norvane::apps::run_reporting_failures("norvane-connector", [&] { return run_options(options); });
}
