// Local API throughput and cost: wrk on GET /status against the API, nginx
// serving the same JSON as a static answer, and a minimal FastAPI app under
// uvicorn, all on loopback in one run; then the latency of POST /shell "true"
// against a bare spawn of the same bash.
//
// Usage: local_api_bench [seconds per wrk run, default 5]
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iostream>
#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench_support.h"

namespace {

using namespace norvane::bench;
namespace asio = boost::asio;
namespace http = boost::beast::http;

// nginx returns this text between single quotes in the generated config, so it must not contain a
// single quote; the FastAPI app writes the same fields out on its own, so a change here has to be
// made there too.
constexpr const char* STATUS_JSON =
    R"({"status":"ok","version":"0.1.0","name":"Norvane Connector","message":"Connector is running"})";

// Binding to port 0 lets the kernel choose a free port; the acceptor closes when the function
// returns, so the child started next can bind that number.
unsigned short free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

/// Waits until something accepts on 127.0.0.1:`port`, at most 20 s.
void wait_listening(unsigned short port) {
  // 200 attempts 100 ms apart give the 20 s limit; each attempt uses a fresh io_context and
  // socket, so a refused connect leaves nothing behind for the next try.
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Throwing here unwinds main, whose Child destructors stop every process started so far.
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

/// A child process stopped with SIGTERM (then SIGKILL) and waited for on destruction.
class Child {
 public:
  // The environment is passed on unchanged, unlike ConnectorProcess, which replaces HOME; with
  // stdout_fd -1 the child writes to this program's stdout.
  explicit Child(std::vector<std::string> argv, int stdout_fd = -1) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    pid_ = spawn(std::move(argv), std::move(env), stdout_fd);
  }
  ~Child() {
    // SIGTERM is followed by up to 50 non-blocking polls 100 ms apart, about 5 s, and the
    // destructor returns as soon as the child is reaped.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Only a child still alive after those 5 s gets SIGKILL; the blocking wait then reaps it.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

/// Output of a command run through /bin/sh.
std::string capture(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  return output;
}

double wrk_requests_per_second(const std::string& name, unsigned short port, int seconds) {
  // wrk runs with 2 threads and 32 connections; 2>&1 puts its error messages into the captured
  // text, which is what the exception shows when no figure is found.
  const std::string command = "wrk -t2 -c32 -d" + std::to_string(seconds) + "s http://127.0.0.1:" +
                              std::to_string(port) + "/status 2>&1";
  const std::string output = capture(command);
  std::smatch match;
  // The number after "Requests/sec:" is taken, e.g. "Requests/sec:  51234.56" yields 51234.56.
  if (!std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    throw std::runtime_error("no figure from wrk for " + name + ":\n" + output);
  }
  std::smatch errors;
  // A non-2xx count only adds a marker to the printed line; the rate returned still includes those
  // responses.
  const bool failed = std::regex_search(output, errors, std::regex(R"(Non-2xx or 3xx responses: (\d+))"));
  // The temporary string behind .c_str() lives until the end of this full expression, so the
  // pointer stays valid while printf runs.
  std::printf("%-10s %12.0f requests/s%s   (%s)\n", name.c_str(), std::stod(match[1]),
              failed ? (" NON-2XX: " + errors[1].str()).c_str() : "", command.c_str());
  return std::stod(match[1]);
}

/// Microseconds of one keep-alive POST /shell {"command": "true"} each, `runs` times.
std::vector<double> shell_latencies(unsigned short port, int runs) {
  // All runs share one HTTP/1.1 connection, so the figures leave out the TCP connect; the
  // flat_buffer is kept across reads because bytes beyond one response stay in it for the next
  // read.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::beast::flat_buffer buffer;
  std::vector<double> figures;
  for (int i = 0; i < runs; ++i) {
    http::request<http::string_body> request(http::verb::post, "/shell", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = R"({"command": "true"})";
    request.prepare_payload();
    // Timing starts after the request is built and covers the write and the full read of the
    // response.
    const auto start = Clock::now();
    http::write(socket, request);
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    figures.push_back(micros(Clock::now() - start));
    // The figure is recorded before this check; a non-200 status or a body without "ok":true
    // aborts the whole run.
    if (response.result() != http::status::ok || response.body().find(R"("ok":true)") == std::string::npos) {
      throw std::runtime_error("unexpected answer: " + response.body());
    }
  }
  return figures;
}

/// Microseconds of spawning bash -lc true and waiting for it, `runs` times.
std::vector<double> bare_spawn_latencies(int runs) {
  std::vector<double> figures;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    // The timing covers posix_spawn plus waiting for exit; bash's exit status is not checked.
    pid_t pid = spawn({"/bin/bash", "-lc", "true"}, env);
    int status = 0;
    waitpid(pid, &status, 0);
    figures.push_back(micros(Clock::now() - start));
  }
  return figures;
}

void print_latency(const char* name, const std::vector<double>& figures) {
  // Nearest rank over 300 runs: the median is the 150th sorted value, p95 the 285th.
  std::printf("%-26s median %8.0f us   p95 %8.0f us   (%zu runs)\n", name, percentile(figures, 0.5),
              percentile(figures, 0.95), figures.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // Declared before the Child objects, so it is destroyed after them: every child is stopped
  // before the config, logs and app file are removed.
  TempDir dir;

  const unsigned short api_port = free_port();
  // The API's output goes to /dev/null so it does not mix with the printed figures.
  Child api({std::string(NORVANE_BINARY_DIR) + "/apps/norvane-local-api", "--port", std::to_string(api_port)},
            open("/dev/null", O_WRONLY | O_CLOEXEC));

  const unsigned short nginx_port = free_port();
  const std::string nginx_conf = dir.path() + "/nginx.conf";
  // "daemon off" keeps nginx in the foreground, so the pid Child holds is the one SIGTERM stops;
  // the pid file, error log and every temp path point into the temporary directory.
  std::ofstream(nginx_conf) << "daemon off;\nworker_processes auto;\npid " << dir.path() << "/nginx.pid;\n"
                            << "error_log " << dir.path() << "/nginx-error.log;\n"
                            << "events { worker_connections 1024; }\n"
                            << "http {\n  access_log off;\n"
                            << "  client_body_temp_path " << dir.path() << "/body;\n"
                            << "  proxy_temp_path " << dir.path() << "/proxy;\n"
                            << "  fastcgi_temp_path " << dir.path() << "/fastcgi;\n"
                            << "  uwsgi_temp_path " << dir.path() << "/uwsgi;\n"
                            << "  scgi_temp_path " << dir.path() << "/scgi;\n"
                            << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n"
                            << "    location = /status { default_type application/json; return 200 '" << STATUS_JSON
                            << "'; }\n  }\n}\n";
  Child nginx({"/usr/sbin/nginx", "-e", dir.path() + "/nginx-error.log", "-c", nginx_conf, "-p", dir.path()});

  const unsigned short fastapi_port = free_port();
  std::ofstream(dir.path() + "/status_app.py")
      << "from fastapi import FastAPI\n\napp = FastAPI()\n\n\n@app.get(\"/status\")\ndef status():\n"
      << "    return {\"status\": \"ok\", \"version\": \"0.1.0\", \"name\": \"Norvane Connector\", "
      << "\"message\": \"Connector is running\"}\n";
  // uvicorn imports status_app from --app-dir; warning-level logging and no access log keep its
  // output quiet.
  Child fastapi({"/usr/bin/python3", "-m", "uvicorn", "--app-dir", dir.path(), "--host", "127.0.0.1", "--port",
                 std::to_string(fastapi_port), "--log-level", "warning", "--no-access-log", "status_app:app"},
                open("/dev/null", O_WRONLY | O_CLOEXEC));

  // Waiting only after all three spawns lets the servers start at the same time.
  wait_listening(api_port);
  wait_listening(nginx_port);
  wait_listening(fastapi_port);

  std::printf("== GET /status, wrk for %d s each\n", seconds);
  const double api_rate = wrk_requests_per_second("local-api", api_port, seconds);
  const double nginx_rate = wrk_requests_per_second("nginx", nginx_port, seconds);
  const double fastapi_rate = wrk_requests_per_second("fastapi", fastapi_port, seconds);
  // The ratios are only printed next to their targets; nothing compares them, and the exit status
  // stays 0.
  std::printf("local-api / nginx   = %.2f x (target >= 0.5)\n", api_rate / nginx_rate);
  std::printf("local-api / fastapi = %.1f x (target >= 10)\n", api_rate / fastapi_rate);

  std::printf("== POST /shell {\"command\": \"true\"} against a bare spawn of bash -lc true\n");
  // The 20 warm-up figures are discarded; the next call opens a new connection.
  shell_latencies(api_port, 20);  // warm-up
  const auto shell = shell_latencies(api_port, 300);
  const auto bare = bare_spawn_latencies(300);
  print_latency("local-api /shell true", shell);
  print_latency("bare spawn bash -lc true", bare);
  // This is the difference of the two medians, not the median of per-run differences.
  std::printf("overhead of the API (median) = %.0f us\n", percentile(shell, 0.5) - percentile(bare, 0.5));
  return 0;
}
