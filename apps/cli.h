#pragma once
// What every executable's main shares: option parsing with the usual exits,
// and one report of a failure that escapes.
#include <functional>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

namespace norvane::apps {

/// Parses the command line. Gives the exit status when the program ends here:
/// 0 after --help or --version, 2 after a usage error (reported on stderr).
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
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

}  // namespace norvane::apps
