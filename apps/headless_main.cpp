// norvane-connector-headless: the packaged headless connector; it reads only
// the pairing code from NORVANE_PAIRING_CODE (and an added CA file from
// NORVANE_CA_FILE).
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli.h"

#include "norvane/build_config.h"
#include "norvane/process/environment.h"
#include "norvane/relay/session.h"
#include "norvane/relay/transport.h"
#include "norvane/text/text.h"

namespace {

// Sets the CA file from the environment, then runs the connector with the pairing code as its only
// input.
void main_auto() {
  norvane::relay::use_ca_file_from_environment();
  norvane::relay::ConnectorOptions run;
  // Trimmed first, so a value of only blanks counts as no code here, for example "  " becomes ""
  // and no pairing code is set.
  std::string code =
      norvane::text::trim_blanks(norvane::process::environment_variable("NORVANE_PAIRING_CODE").value_or(""));
  if (!code.empty()) run.pairing_code = std::move(code);
  // Polling is always on; there is no option to turn it off.
  run.poll = true;
  norvane::apps::run_connector_until_signalled(std::move(run));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Norvane Connector (headless). Pairs with the code in NORVANE_PAIRING_CODE and stays connected."};
  app.set_version_flag("--version", norvane::VERSION);
  // Only --help and --version are accepted; any other argument is a usage error with status 2.
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  return norvane::apps::run_reporting_failures("norvane-connector-headless", [&] {
    main_auto();
    return 0;
  });
}
