// The local API's cross-origin policy as a real browser applies it: headless
// Chromium loads a page from an allowed origin (http://127.0.0.1:8080) that
// calls the API with credentials and reads the answer, and a page from
// another port whose calls the browser refuses and the API does not run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "norvane/json/wire.h"
#include "norvane/text/quote.h"
#include "support/cluster.h"
#include "support/http_client.h"
#include "support/scoped_env.h"

extern char** environ;

namespace norvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using json::Json;

constexpr unsigned short ALLOWED_PAGE_PORT = 8080;
constexpr auto BROWSER_DEADLINE = std::chrono::seconds(60);

/// Serves one HTML page at "/" and takes the page's findings at POST
/// "/report", on 127.0.0.1 and a port of its own, from a thread of its own.
class PageServer {
 public:
  PageServer(unsigned short port, std::string page) : page_(std::move(page)), acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // The allowed origin's port is fixed; another test run may still hold it for a moment.
    for (int attempt = 0;; ++attempt) {
      boost::system::error_code error;
      acceptor_.bind(endpoint, error);
      if (!error) break;
      if (attempt == 50) throw boost::system::system_error(error, "cannot bind 127.0.0.1:" + std::to_string(port));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PageServer() {
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  /// The page's report, once it has arrived within `timeout`.
  std::optional<Json> wait_for_report(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    reported_.wait_for(lock, timeout, [&] { return report_.has_value(); });
    return report_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [error, n] = co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      http::response<http::string_body> response(http::status::ok, request.version());
      if (request.method() == http::verb::post && request.target() == "/report") {
        std::lock_guard lock(mutex_);
        report_ = json::parse(request.body()).value_or(Json{{"unreadable_report", request.body()}});
        reported_.notify_all();
        response.set(http::field::content_type, "text/plain");
      } else if (request.target() == "/") {
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.body() = page_;
      } else {
        response.result(http::status::not_found);
      }
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
      if (write_error || !response.keep_alive()) co_return;
    }
  }

  std::string page_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<Json> report_;
};

/// A page that makes each call of `calls` (a JavaScript array of
/// [name, url, fetch options]) in turn, records the status and JSON answer or
/// the error of each, and posts the record to its own server's /report.
std::string page_calling(const std::string& calls) {
  return R"(<!doctype html><html><body><pre id="out">running</pre><script>
(async () => {
  const findings = {};
  for (const [name, url, options] of )" + calls + R"() {
    try {
      const response = await fetch(url, options);
      const finding = {status: response.status, type: response.type};
      if (response.type !== "opaque") finding.body = await response.json();
      findings[name] = finding;
    } catch (error) {
      findings[name] = {error: String(error)};
    }
  }
  document.getElementById("out").textContent = JSON.stringify(findings);
  await fetch("/report", {method: "POST", body: JSON.stringify(findings)});
})();
</script></body></html>)";
}

std::optional<fs::path> find_chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (fs::exists(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

/// Headless Chromium on `url` in a process group of its own, with a fresh
/// profile; the whole group is killed on destruction.
class Browser {
 public:
  Browser(const fs::path& program, const std::string& url) {
    const fs::path log = profile_.path() / "chromium.log";
    std::vector<std::string> argv = {program.string(),
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (profile_.path() / "profile").string(),
                                     url};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int error = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
  }
  ~Browser() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

 private:
  testing::TempDir profile_;
  pid_t pid_ = -1;
};

class LocalApiBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = find_chromium();
    if (chromium_) return;
    if (testing::running_under_ci()) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }

  /// Loads `page` from `server` in the browser and gives the page's findings.
  Json visit(PageServer& server) {
    Browser browser(*chromium_, server.origin() + "/");
    auto report = server.wait_for_report(BROWSER_DEADLINE);
    EXPECT_TRUE(report.has_value()) << "no report from the page at " << server.origin();
    return report.value_or(Json::object());
  }

  std::string api_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api_.port()) + path; }

  std::string shell_call(const std::string& name, const std::string& command, const std::string& content_type,
                         const std::string& mode) const {
    Json options = {{"method", "POST"},
                    {"mode", mode},
                    {"credentials", "include"},
                    {"headers", {{"Content-Type", content_type}}},
                    {"body", Json{{"command", command}}.dump()}};
    return Json::array({name, api_url("/shell"), options}).dump();
  }

  std::optional<fs::path> chromium_;
  testing::TempDir dir_;
  testing::ServedLocalApi api_;
};

TEST_F(LocalApiBrowserTest, AllowedOriginReadsAnswersWithCredentials) {
  const fs::path marker = dir_.path() / "ran";
  const std::string calls =
      "[" + Json::array({"status", api_url("/status"), {{"credentials", "include"}}}).dump() + ", " +
      shell_call("shell", "echo from-browser; touch " + text::shell_quote(marker.string()), "application/json",
                 "cors") +
      "]";
  PageServer page(ALLOWED_PAGE_PORT, page_calling(calls));
  Json findings = visit(page);
  EXPECT_EQ(findings["status"]["status"], 200) << findings;
  EXPECT_EQ(findings["status"]["body"]["version"], "0.1.0") << findings;
  EXPECT_EQ(findings["shell"]["status"], 200) << findings;
  EXPECT_EQ(findings["shell"]["body"],
            (Json{{"ok", true}, {"returncode", 0}, {"stdout", "from-browser\n"}, {"stderr", ""}}))
      << findings;
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(LocalApiBrowserTest, OtherOriginIsRefusedAndRunsNothing) {
  const fs::path json_marker = dir_.path() / "ran-json";
  const fs::path simple_marker = dir_.path() / "ran-simple";
  // The JSON call needs a preflight, which gets no grant; the "simple"
  // text/plain call needs none and reaches the API, which refuses it.
  const std::string calls =
      "[" + Json::array({"status", api_url("/status"), {{"credentials", "include"}}}).dump() + ", " +
      shell_call("json", "touch " + text::shell_quote(json_marker.string()), "application/json", "cors") + ", " +
      shell_call("simple", "touch " + text::shell_quote(simple_marker.string()), "text/plain", "no-cors") + "]";
  PageServer page(0, page_calling(calls));
  ASSERT_NE(page.port(), ALLOWED_PAGE_PORT);
  Json findings = visit(page);
  EXPECT_TRUE(findings["status"].contains("error")) << findings;
  EXPECT_TRUE(findings["json"].contains("error")) << findings;
  EXPECT_EQ(findings["simple"]["type"], "opaque") << findings;
  EXPECT_FALSE(fs::exists(json_marker));
  EXPECT_FALSE(fs::exists(simple_marker));
}

}  // namespace
}  // namespace norvane
