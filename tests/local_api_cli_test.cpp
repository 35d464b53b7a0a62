// norvane-local-api as a real process: loopback-only listening; a stop on
// SIGTERM, SIGINT or SIGHUP that ends the running commands, answers their
// requests and exits 0, and a second signal that ends it at once; and
// clients of another account refused, whichever account runs the API.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "norvane/localapi/handlers.h"
#include "norvane/process/runner.h"
#include "norvane/process/unique_fd.h"
#include "norvane/text/quote.h"
#include "support/http_client.h"
#include "support/scoped_env.h"

extern char** environ;

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using json::Json;

constexpr auto PATIENCE = std::chrono::seconds(20);

std::string local_api_binary() { return std::string(NORVANE_BINARY_DIR) + "/apps/norvane-local-api"; }

/// The arguments that run a program as `nobody`, or none for this account.
std::vector<std::string> as_account(const std::string& account) {
  if (account == "root") return {};
  return {"/usr/bin/setpriv", "--reuid=" + account, "--regid=nogroup", "--clear-groups"};
}

unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// True while `pid` names a process that has not ended (a zombie has).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

/// The server as a child process on `port`, run by `account`, with default
/// signal dispositions and none blocked whatever this test inherited; its
/// standard output comes through a pipe, its standard error goes to a file.
/// Killed if a test leaves it running.
class LocalApiProcess {
 public:
  explicit LocalApiProcess(unsigned short port, const std::string& account = "root") : port_(port) {
    fs::permissions(dir_.path(), fs::perms::all);
    std::vector<std::string> argv = as_account(account);
    argv.insert(argv.end(), {local_api_binary(), "--port", std::to_string(port)});
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    output_.reset(out[0]);
    process::UniqueFd write_end(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, error_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start norvane-local-api");
  }
  ~LocalApiProcess() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  /// Waits until the server says that it listens, at most PATIENCE.
  bool wait_ready() { return wait_for_output("[local-api] listening on"); }

  /// Reads standard output until it holds `text`, at most PATIENCE.
  bool wait_for_output(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (output_text_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd readable{output_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t count = ::read(output_.get(), chunk, sizeof chunk);
      if (count <= 0) return false;
      output_text_.append(chunk, static_cast<std::size_t>(count));
    }
    return true;
  }

  void signal(int number) { ::kill(pid_, number); }

  /// The exit status (128 + n for a death by signal n), or nothing after PATIENCE.
  std::optional<int> wait_exit() {
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::string error_output() const { return slurp(error_file()); }

 private:
  fs::path error_file() const { return dir_.path() / "stderr.txt"; }

  TempDir dir_;
  unsigned short port_;
  pid_t pid_ = -1;
  process::UniqueFd output_;
  std::string output_text_;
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

// A /shell command whose shell writes its own pid and that of its child
// `sleep 600` (the server's grandchild) to `pids`, then waits.
std::string sleeping_command(const fs::path& pids) {
  const std::string file = text::shell_quote(pids.string());
  return "echo $$ > " + file + ".new; sleep 600 & echo $! >> " + file + ".new; mv " + file + ".new " + file + "; wait";
}

std::vector<pid_t> wait_for_pids(const fs::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

TEST(LocalApiCli, AStopSignalEndsRunningCommandsAnswersThemAndExitsZero) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const unsigned short port = free_port();
    LocalApiProcess server(port);
    ASSERT_TRUE(server.wait_ready());
    TempDir dir;
    const fs::path pids_file = dir.path() / "pids";
    auto in_progress = std::async(std::launch::async, [port, command = sleeping_command(pids_file)] {
      return post_json(port, "/shell", {{"command", command}, {"timeout", 900}});
    });
    const std::vector<pid_t> pids = wait_for_pids(pids_file);
    ASSERT_EQ(pids.size(), 2u);
    ASSERT_TRUE(running(pids[0]) && running(pids[1]));

    server.signal(signal);
    EXPECT_EQ(server.wait_exit(), 0);
    // The shell ended by the SIGTERM sent to its group, and said so.
    const HttpReply answer = in_progress.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("connection"), "close");
    const Json record = answer.json();
    EXPECT_EQ(record["ok"], false) << record;
    EXPECT_EQ(record["returncode"], -SIGTERM) << record;
    EXPECT_EQ(record["stderr"], std::string(localapi::COMMAND_STOPPED)) << record;
    for (pid_t pid : pids) EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the server";
    EXPECT_THROW(http_call(port, {http::verb::get, "/status"}), std::exception);
  }
}

// A client that does not read its long answer holds the stop open; a second
// signal then ends the server at once, with 128 + its number.
TEST(LocalApiCli, ASecondSignalDuringTheStopEndsTheServerAtOnce) {
  const std::pair<int, int> signals[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGHUP}, {SIGHUP, SIGINT}};
  for (auto [first, second] : signals) {
    SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
    const unsigned short port = free_port();
    LocalApiProcess server(port);
    ASSERT_TRUE(server.wait_ready());

    // About 40 MB of answer: far more than the socket buffers between us hold.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string body = Json{{"command", "head -c 40000000 /dev/zero | tr '\\0' y"}}.dump();
    const std::string request = "POST /shell HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::asio::write(client, boost::asio::buffer(request));
    char first_byte = 0;
    ASSERT_EQ(::recv(client.native_handle(), &first_byte, 1, MSG_PEEK), 1);  // the answer is being written

    server.signal(first);
    ASSERT_TRUE(server.wait_for_output("[local-api] stopping"));
    server.signal(second);
    EXPECT_EQ(server.wait_exit(), 128 + second);
  }
}

/// A world-writable directory, so that a command of either account can leave
/// its mark there.
class SharedDir {
 public:
  SharedDir() { fs::permissions(dir_.path(), fs::perms::all); }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

struct CurlReply {
  int exit_status = -1;
  int status = 0;
  std::string body;
  std::string errors;
};

/// POSTs `body` to /shell with curl, run by `account`.
CurlReply curl_shell(const std::string& account, unsigned short port, const Json& body) {
  std::vector<std::string> argv = as_account(account);
  const std::vector<std::string> curl = {"curl", "-sS", "--max-time", "60", "-H", "Content-Type: application/json",
                                         "-d", body.dump(), "-w", "\n%{http_code}",
                                         "http://127.0.0.1:" + std::to_string(port) + "/shell"};
  argv.insert(argv.end(), curl.begin(), curl.end());
  const auto outcome = process::detail::run(argv, std::chrono::seconds(90), process::StdinMode::Null);
  CurlReply reply;
  reply.exit_status = outcome.returncode;
  reply.errors = outcome.stderr_text;
  const auto last_line = outcome.stdout_text.rfind('\n');
  if (last_line != std::string::npos) {
    reply.body = outcome.stdout_text.substr(0, last_line);
    reply.status = std::atoi(outcome.stdout_text.c_str() + last_line + 1);
  }
  return reply;
}

// Only programs of the account that runs the API are served; root is no
// exception either way.
TEST(LocalApiCli, OnlyTheAccountThatRunsTheApiMayUseIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run programs as another account";
  if (!fs::exists("/usr/bin/setpriv") || process::detail::run({"curl", "--version"}, PATIENCE).returncode != 0) {
    GTEST_SKIP() << "needs setpriv and curl";
  }
  struct Case {
    const char* server;
    const char* client;
    bool served;
  };
  const Case cases[] = {
      {"root", "nobody", false},
      {"root", "root", true},
      {"nobody", "root", false},
      {"nobody", "nobody", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("API run by ") + c.server + ", client run by " + c.client);
    SharedDir shared;
    const fs::path marker = shared.path() / "ran";
    const unsigned short port = free_port();
    LocalApiProcess server(port, c.server);
    ASSERT_TRUE(server.wait_ready());

    const CurlReply reply =
        curl_shell(c.client, port, {{"command", "id -un > " + text::shell_quote(marker.string()) + "; id -un"}});
    // The answer arrives whole either way: no reset, no broken pipe.
    EXPECT_EQ(reply.exit_status, 0) << reply.errors;
    EXPECT_EQ(reply.errors, "");
    if (c.served) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      // (stderr may hold the login shell's complaint about a home it cannot read)
      const Json record = json::parse(reply.body).value_or(Json());
      EXPECT_EQ(record["ok"], true) << reply.body;
      EXPECT_EQ(record["stdout"], std::string(c.server) + "\n") << reply.body;
      EXPECT_EQ(slurp(marker), std::string(c.server) + "\n");
    } else {
      EXPECT_EQ(reply.status, 403) << reply.body;
      EXPECT_NE(reply.body.find("Client not allowed"), std::string::npos) << reply.body;
      EXPECT_FALSE(fs::exists(marker));
      // The refusal is logged with the connection, never with what was sent.
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait_exit(), 0) << server.error_output();
      const std::string log = server.error_output();
      EXPECT_NE(log.find("[local-api] refused a connection from 127.0.0.1:"), std::string::npos) << log;
      EXPECT_EQ(log.find("id -un"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace norvane::testing
