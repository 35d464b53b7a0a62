// norvane-local-api as a real process: loopback-only listening, and a clean
// end on SIGTERM and SIGINT that still answers the request in progress.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "norvane/process/runner.h"
#include "norvane/text/quote.h"
#include "support/http_client.h"
#include "support/scoped_env.h"

extern char** environ;

namespace norvane::testing {
namespace {

namespace http = boost::beast::http;
using json::Json;

std::string local_api_binary() { return std::string(NORVANE_BINARY_DIR) + "/apps/norvane-local-api"; }

unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

/// The server as a child process on `port`; killed if a test leaves it running.
class LocalApiProcess {
 public:
  explicit LocalApiProcess(unsigned short port) : port_(port) {
    std::vector<std::string> argv = {local_api_binary(), "--port", std::to_string(port)};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start norvane-local-api");
  }
  ~LocalApiProcess() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  /// Waits until GET /status answers, at most 20 s.
  bool wait_ready() {
    for (int i = 0; i < 200; ++i) {
      try {
        if (http_call(port_, {http::verb::get, "/status"}).status == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  /// Sends `signal` and gives the exit status, or nothing after 20 s.
  std::optional<int> stop_with(int signal) {
    ::kill(pid_, signal);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
};

TEST(LocalApiCli, RefusesNonLoopbackHostsWithUsageStatus) {
  for (const char* host : {"0.0.0.0", "192.0.2.7", "::"}) {
    auto outcome = process::detail::run({local_api_binary(), "--host", host, "--port", "0"}, std::chrono::seconds(20),
                                        process::StdinMode::Null);
    EXPECT_EQ(outcome.returncode, 2) << host;
    EXPECT_NE(outcome.stderr_text.find("loopback address only"), std::string::npos) << outcome.stderr_text;
  }
  EXPECT_EQ(process::detail::run({local_api_binary(), "--port", "x"}, std::chrono::seconds(20)).returncode, 2);
}

TEST(LocalApiCli, SignalsEndTheServerAfterTheRequestInProgress) {
  for (int signal : {SIGTERM, SIGINT}) {
    const unsigned short port = free_port();
    LocalApiProcess server(port);
    ASSERT_TRUE(server.wait_ready());
    TempDir dir;
    const auto started = dir.path() / "started";
    const std::string command = "touch " + text::shell_quote(started.string()) + "; sleep 1; echo finished";
    auto in_progress = std::async(std::launch::async, [port, command] {
      return post_json(port, "/shell", {{"command", command}}).json();
    });
    for (int i = 0; i < 200 && !std::filesystem::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.stop_with(signal), 0) << signal;
    EXPECT_EQ(in_progress.get()["stdout"], "finished\n");
    EXPECT_THROW(http_call(port, {http::verb::get, "/status"}), std::exception);
  }
}

}  // namespace
}  // namespace norvane::testing
