// norvane-connector-desktop: the desktop application with the tray icon as
// its front end (on a Linux desktop without a system tray, the status window).
// A second launch brings the running one forward. An added CA file for the
// relay comes from NORVANE_CA_FILE.
#include <CLI/CLI.hpp>

#include "cli.h"

#include "norvane/build_config.h"
#include "norvane/desktop/application.h"
#include "norvane/desktop/tray_front_end.h"
#include "norvane/process/stop_signals.h"
#include "norvane/relay/transport.h"

namespace {

void setup_desktop(CLI::App& app, norvane::desktop::AppSettings& settings) {
  app.add_option("--relay", settings.relay, "relay base URL (for development; default: the built-in relay)")
      ->capture_default_str();
}

void run_desktop(const norvane::desktop::AppSettings& settings) {
  // Before anything connects: every connection the controller makes trusts
  // the added CA file as well.
  norvane::relay::use_ca_file_from_environment();
  norvane::desktop::run_application({.run = norvane::desktop::run_tray, .show_already_running = {}}, settings);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Norvane Connector in the system tray. Pairs with the code in NORVANE_PAIRING_CODE at launch, or with the "
      "code entered from the tray menu; logs to ~/ostrel_connector.log. The CA certificates in the PEM file named by "
      "NORVANE_CA_FILE are trusted for the relay in addition to the system's."};
  app.set_version_flag("--version", norvane::VERSION);
  norvane::desktop::AppSettings settings;
  setup_desktop(app, settings);
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  // SIGTERM (a logout, a shutdown), SIGHUP or Ctrl+C (on Windows: Ctrl+C,
  // Ctrl+Break or the console closing) take the menu's quit path; a second
  // one ends the process at once.
  norvane::process::watch_stop_signals([](int) { norvane::desktop::request_quit(); });
  return norvane::apps::run_reporting_failures("norvane-connector-desktop", [&] {
    run_desktop(settings);
    return 0;
  });
}
