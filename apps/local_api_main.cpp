// norvane-local-api: the local HTTP API, served on a loopback address.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "cli.h"

#include "norvane/build_config.h"
#include "norvane/localapi/server.h"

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

// SIGINT and SIGTERM are taken by one thread: the first stops the server,
// which then answers the requests in progress; a second ends the program at once.
void handle_signals(norvane::localapi::LocalApiServer& server) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  std::thread([signals, &server] {
    int received = 0;
    sigwait(&signals, &received);
    std::cout << "[local-api] stopping" << std::endl;
    server.stop();
    sigwait(&signals, &received);
    std::_Exit(128 + received);
  }).detach();
}

int run_options(const Options& options) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the signal thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  norvane::localapi::ServerOptions server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.relay_base_url = norvane::DEFAULT_RELAY;
  norvane::localapi::LocalApiServer server(std::move(server_options));
  handle_signals(server);
  std::cout << "[local-api] listening on http://" << (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host)
            << ":" << server.port() << std::endl;
  server.run();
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
