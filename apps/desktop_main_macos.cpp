// norvane-connector-desktop on macOS: the menu-bar application and its
// pairing/status window; a pairing code may come from NORVANE_PAIRING_CODE,
// an added CA file for the relay from NORVANE_CA_FILE. The arguments that
// macOS or Xcode add to a launch (-psn_…, -NSDocumentRevisionsDebugMode YES)
// are set aside before the options are read.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli.h"

#include "norvane/build_config.h"
#include "norvane/desktop/application.h"
#include "norvane/desktop/launch_arguments.h"
#include "norvane/desktop/macos/appkit_front_end.h"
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
  norvane::desktop::run_application(norvane::desktop::macos::appkit_front_end(), settings);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Norvane Connector: the menu-bar application. A pairing code may be given in NORVANE_PAIRING_CODE; the CA "
      "certificates in the PEM file named by NORVANE_CA_FILE are trusted for the relay in addition to the system's."};
  app.set_version_flag("--version", norvane::VERSION);
  norvane::desktop::AppSettings settings;
  setup_desktop(app, settings);
  std::vector<std::string> arguments =
      norvane::desktop::without_system_launch_arguments(std::vector<std::string>(argv, argv + argc));
  std::vector<char*> kept;
  for (std::string& argument : arguments) kept.push_back(argument.data());
  kept.push_back(nullptr);
  if (auto status = norvane::apps::parse_command_line(app, static_cast<int>(arguments.size()), kept.data())) {
    return *status;
  }
  // AppKit reads its own arguments from the process itself, not from here.
  return norvane::apps::run_reporting_failures("norvane-connector-desktop", [&] {
    run_desktop(settings);
    return 0;
  });
}
