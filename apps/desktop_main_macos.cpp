// norvane-connector-desktop on macOS: the menu-bar application and its
// pairing/status window; a pairing code may come from NORVANE_PAIRING_CODE.
#include <CLI/CLI.hpp>

#include "cli.h"

#include "norvane/build_config.h"
#include "norvane/desktop/application.h"
#include "norvane/desktop/macos/appkit_front_end.h"

int main(int argc, char** argv) {
  CLI::App app{"Norvane Connector: the menu-bar application. A pairing code may be given in NORVANE_PAIRING_CODE."};
  app.set_version_flag("--version", norvane::VERSION);
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  return norvane::apps::run_reporting_failures("norvane-connector-desktop", [] {
    norvane::desktop::run_application(norvane::desktop::macos::appkit_front_end());
    return 0;
  });
}
