// norvane-connector-headless: the packaged headless connector; it reads only
// the pairing code from NORVANE_PAIRING_CODE.
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "norvane/build_config.h"
#include "norvane/relay/session.h"
#include "norvane/text/text.h"

namespace {

void main_auto() {
  norvane::relay::ConnectorOptions run;
  const char* from_environment = std::getenv("NORVANE_PAIRING_CODE");
  std::string code = norvane::text::trim_blanks(from_environment != nullptr ? from_environment : "");
  if (!code.empty()) run.pairing_code = std::move(code);
  run.poll = true;
  run.catch_interrupt = true;
  norvane::relay::run_connector(run);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Norvane Connector (headless). Pairs with the code in NORVANE_PAIRING_CODE and stays connected."};
  app.set_version_flag("--version", norvane::VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << app.help() << std::flush;
    return 2;
  }
  try {
    main_auto();
  } catch (const std::exception& e) {
    std::cerr << "norvane-connector-headless: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
