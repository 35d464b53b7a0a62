#pragma once
// What every executable's main shares: option parsing with the usual exits,
// and one report of a failure that escapes.
#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "norvane/process/console_mode.h"
#include "norvane/process/stop_signals.h"
#include "norvane/relay/console.h"
#include "norvane/relay/session.h"
#include "norvane/relay/stop_flag.h"

namespace norvane::apps {

/// Parses the command line, read as UTF-8 on every system. Gives the exit status when the program ends here:
/// 0 after --help or --version, 2 after a usage error (reported on stderr).
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  std::vector<std::string> arguments = process::utf8_arguments(argc, argv);
  if (!arguments.empty()) {
    if (app.get_name().empty()) app.name(arguments.front());
    arguments.erase(arguments.begin());
  }
  // CLI11 takes a list of arguments last to first.
  std::reverse(arguments.begin(), arguments.end());
  try {
    app.parse(arguments);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << e.what() << "\n" << app.help() << std::flush;
    return 2;
  }
  return std::nullopt;
}

/// Runs `body`; a failure that escapes it is reported on stderr, status 1.
inline int run_reporting_failures(const char* program, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::cerr << program << ": " << e.what() << std::endl;
    return 1;
  }
}

/// Runs the connector on the calling thread. The first SIGINT, SIGTERM or
/// SIGHUP takes the stop path in every phase (the pairing request, a connect
/// step, an attempt, the pause): running commands' process groups are ended,
/// tunnels and the control socket closed with their close frames, then
/// "[connector] stopped". A second signal ends the process at once.
inline void run_connector_until_signalled(relay::ConnectorOptions run) {
  static relay::StopFlag stop;  // the signal thread outlives this call
  static std::atomic<bool> signalled{false};
  process::use_utf8_console();
  process::watch_stop_signals([](int) {
    signalled = true;
    stop.set();
  });
  run.stop_event = &stop;
  relay::run_connector(run);
  if (signalled) relay::console_line("stopped");
}

}  // namespace norvane::apps
