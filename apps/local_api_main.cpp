// norvane-local-api: the local HTTP API, served on a loopback address.
#include <iostream>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>

#include "cli.h"

#include "norvane/build_config.h"
#include "norvane/localapi/server.h"
#include "norvane/process/console_mode.h"
#include "norvane/process/stop_signals.h"

namespace {

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = norvane::localapi::DEFAULT_PORT;
};

void setup_options(CLI::App& app, Options& options) {
  app.add_option("--host", options.host, "loopback address to listen on (127.0.0.1, ::1 or localhost)")
      ->capture_default_str();
  app.add_option("--port", options.port, "TCP port to listen on")->capture_default_str();
  app.set_version_flag("--version", norvane::VERSION);
}

int run_options(const Options& options) {
  norvane::localapi::ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.relay_base_url = norvane::DEFAULT_RELAY;
  // No thread runs yet: the server starts its threads in run().
  norvane::localapi::LocalApiServer server(std::move(server_options));
  // The first SIGINT, SIGTERM or SIGHUP stops the server: running commands
  // are ended and their requests answered, then run() returns. A second one
  // ends the program at once.
  norvane::process::use_utf8_console();
  norvane::process::watch_stop_signals([&server](int signal) {
    std::cout << "[local-api] stopping on signal " << signal << ": running commands are ended" << std::endl;
    server.stop();
  });
  std::cout << "[local-api] listening on http://" << (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host)
            << ":" << server.port() << std::endl;
  server.run();
  std::cout << "[local-api] stopped" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Norvane Connector local API: workstation operations over HTTP on a loopback address."};
  Options options;
  setup_options(app, options);
  if (auto status = norvane::apps::parse_command_line(app, argc, argv)) return *status;
  try {
    return run_options(options);
  } catch (const std::invalid_argument& e) {
    std::cerr << "norvane-local-api: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "norvane-local-api: " << e.what() << std::endl;
    return 1;
  }
}
