#include "norvane/localapi/handlers.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvane/process/runner.h"
#include "norvane/text/quote.h"

namespace norvane::localapi {

ProcessThreads& process_threads() {
  static ProcessThreads threads;
  return threads;
}

void ProcessThreads::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void ProcessThreads::leave() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void ProcessThreads::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json::Json;

constexpr std::string_view SSH_COMMAND_TIMED_OUT = "SSH command timed out";
// A /check-host time-out beyond a day is taken as a day.
constexpr double LONGEST_CONNECT_SECONDS = 86400.0;

// Runs argv on a thread of its own, so that any number of long runs (a 300 s
// rsync) can wait side by side; the caller resumes on its own executor. The
// work guard keeps the server's loop alive until the run has been reported,
// and the thread is counted until its last step (see ProcessThreads).
// `stop` ends the run's process group early (see process::Cancellation).
template <class Token>
auto async_run(std::vector<std::string> argv, std::chrono::milliseconds timeout, const process::Cancellation* stop,
               Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr, process::RunOutcome)>(
      [](auto handler, std::vector<std::string> argv, std::chrono::milliseconds timeout,
         const process::Cancellation* stop) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto task = std::make_unique<std::tuple<decltype(handler), decltype(work), std::vector<std::string>>>(
            std::move(handler), std::move(work), std::move(argv));
        process_threads().enter();
        std::thread([task = std::move(task), timeout, stop]() mutable {
          {
            // Everything the run holds, executors included, ends in this block.
            auto owned = std::move(task);
            auto& handler = std::get<0>(*owned);
            auto& work = std::get<1>(*owned);
            const auto& argv = std::get<2>(*owned);
            std::exception_ptr failure;
            process::RunOutcome outcome;
            try {
              outcome = process::detail::run(argv, timeout, process::StdinMode::Null, stop);
            } catch (...) {
              failure = std::current_exception();
            }
            auto executor = work.get_executor();
            asio::dispatch(executor, [handler = std::move(handler), failure, outcome = std::move(outcome),
                                      work = std::move(work)]() mutable {
              std::move(handler)(failure, std::move(outcome));
            });
          }
          process_threads().leave();
        }).detach();
      },
      token, std::move(argv), timeout, stop);
}

// A run that the server's stop ends early (process::cancel_runs on the
// server's loop): the group gets SIGTERM, then SIGKILL after a grace.
asio::awaitable<process::RunOutcome> run_waiting(std::vector<std::string> argv, int timeout_seconds) {
  auto executor = co_await asio::this_coro::executor;
  const process::Cancellation& stop = process::runs_cancellation(asio::query(executor, asio::execution::context));
  co_return co_await async_run(std::move(argv), std::chrono::seconds(timeout_seconds), &stop, asio::use_awaitable);
}

// The process reply of a run: `command` the quoted argument list. A run
// ended by the server's stop says so in its last line of stderr.
asio::awaitable<Json> run_command(std::vector<std::string> argv, int timeout_seconds, std::string_view timeout_text) {
  std::string command = text::quote_command_line(argv);
  process::RunOutcome outcome = co_await run_waiting(std::move(argv), timeout_seconds);
  const bool cancelled = outcome.cancelled;
  process::CommandResult result = process::to_command_result(std::move(outcome), std::move(command), timeout_text);
  if (cancelled) {
    if (!result.stderr_text.empty() && result.stderr_text.back() != '\n') result.stderr_text += '\n';
    result.stderr_text += COMMAND_STOPPED;
  }
  co_return std::move(result).to_json();
}

// The ssh run behind every SSH route.
asio::awaitable<Json> run_remote(const Json& body, std::string remote_command) {
  auto argv = ssh_argv(body["host"].get<std::string>(), body["user"].get<std::string>(), body["port"].get<int>(),
                       std::move(remote_command));
  co_return co_await run_command(std::move(argv), body["timeout"].get<int>(), SSH_COMMAND_TIMED_OUT);
}

std::string trim(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(BLANKS) - first + 1));
}

Json unreachable(const std::string& host, int port, const std::string& error) {
  return {{"ok", false}, {"reachable", false}, {"host", host}, {"port", port}, {"error", error}};
}

}  // namespace

std::vector<std::string> ssh_argv(const std::string& host, const std::string& user, int port, std::string command) {
  return {"ssh", "-p", std::to_string(port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
          user + "@" + host, std::move(command)};
}

std::string rsync_remote_shell(int port) {
  return "ssh -p " + std::to_string(port) + " -o BatchMode=yes -o StrictHostKeyChecking=accept-new";
}

// "--" ends the options of sbatch and scancel, so that a script path or a
// job id that starts with "-" stays a name ("--user=ann" would otherwise
// cancel every job of the account). squeue and sacct take the id as the
// argument of -j, which is never read as an option.
std::string slurm_submit_command(std::string_view remote_script) {
  return "sbatch -- " + text::shell_quote(remote_script);
}

std::string slurm_status_command(std::string_view jobid) {
  const std::string quoted = text::shell_quote(jobid);
  return "squeue -j " + quoted + " -o '%.18i %.9P %.40j %.8u %.2t %.10M %.6D %R' || sacct -j " + quoted +
         " --format=JobID,JobName,State,Elapsed,ExitCode";
}

std::string slurm_cancel_command(std::string_view jobid) { return "scancel -- " + text::shell_quote(jobid); }

std::optional<std::string> find_job_id(std::string_view output) {
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.find("Submitted batch job") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word;
    std::string last;
    while (words >> word) last = word;
    return last;
  }
  return std::nullopt;
}

std::string tail_log_script(std::string_view remote_file, int nlines) {
  const int n = std::clamp(nlines, TAIL_MIN_LINES, TAIL_MAX_LINES);
  const std::string q = text::shell_quote(remote_file);
  // "--" keeps a relative name that starts with "-" (and its parent
  // directory) from being read as options by tail, dirname and ls.
  return "\n"
         "if [ -f " + q + " ]; then\n"
         "    echo \"[connector] file: \"" + q + "\n"
         "    echo \"--- tail ---\"\n"
         "    tail -n " + std::to_string(n) + " -- " + q + "\n"
         "else\n"
         "    echo \"[connector] log file not found: \"" + q + "\n"
         "    parent=$(dirname -- " + q + ")\n"
         "    echo \"[connector] parent directory:\"\n"
         "    ls -lah -- \"$parent\" 2>/dev/null || true\n"
         "fi\n";
}

asio::awaitable<Json> status(Json) {
  co_return Json{{"status", "ok"}, {"version", APP_VERSION}, {"name", APP_TITLE}, {"message", "Connector is running"}};
}

asio::awaitable<Json> check_host(Json body) {
  const std::string host = body["host"].get<std::string>();
  const int port = body["port"].get<int>();
  const double seconds = std::min(body["timeout"].get<double>(), LONGEST_CONNECT_SECONDS);
  if (port < 0 || port > 65535) co_return unreachable(host, port, "port out of range");

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer deadline(executor);
  deadline.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0))));

  // Resolving and connecting share the one time-out.
  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(
        host, std::to_string(port), asio::ip::resolver_base::numeric_service, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return resolve_error;
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    co_return connect_error;
  };
  auto expire = [&]() -> asio::awaitable<void> { co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable)); };
  auto outcome = co_await (connect() || expire());
  if (outcome.index() == 1) co_return unreachable(host, port, "timed out");
  if (const auto error = std::get<0>(outcome)) co_return unreachable(host, port, error.message());
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return Json{{"ok", true}, {"reachable", true}, {"host", host}, {"port", port}};
}

asio::awaitable<Json> shell(Json body) {
  std::vector<std::string> argv = {"bash", "-lc", body["command"].get<std::string>()};
  Json reply = co_await run_command(std::move(argv), body["timeout"].get<int>(), process::COMMAND_TIMED_OUT);
  reply.erase("command");
  co_return reply;
}

asio::awaitable<Json> ssh_run(Json body) { co_return co_await run_remote(body, body["command"].get<std::string>()); }

asio::awaitable<Json> rsync_upload(Json body) {
  const std::string remote = body["user"].get<std::string>() + "@" + body["host"].get<std::string>() + ":" +
                             body["remote_path"].get<std::string>();
  std::vector<std::string> argv = {"rsync", "-az", "-e", rsync_remote_shell(body["port"].get<int>()),
                                   body["local_path"].get<std::string>(), remote};
  co_return co_await run_command(std::move(argv), body["timeout"].get<int>(), process::COMMAND_TIMED_OUT);
}

asio::awaitable<Json> rsync_download(Json body) {
  const std::string remote = body["user"].get<std::string>() + "@" + body["host"].get<std::string>() + ":" +
                             body["remote_path"].get<std::string>();
  std::vector<std::string> argv = {"rsync", "-az", "-e", rsync_remote_shell(body["port"].get<int>()), remote,
                                   body["local_path"].get<std::string>()};
  co_return co_await run_command(std::move(argv), body["timeout"].get<int>(), process::COMMAND_TIMED_OUT);
}

asio::awaitable<Json> slurm_submit(Json body) {
  Json reply = co_await run_remote(body, slurm_submit_command(body["remote_script"].get<std::string>()));
  const Json* output = json::find_member(reply, "stdout");
  auto jobid = find_job_id(output != nullptr && output->is_string() ? output->get<std::string>() : std::string());
  reply["jobid"] = jobid ? Json(*jobid) : Json(nullptr);
  reply["submitted"] = jobid.has_value();
  co_return reply;
}

asio::awaitable<Json> slurm_status(Json body) {
  co_return co_await run_remote(body, slurm_status_command(body["jobid"].get<std::string>()));
}

asio::awaitable<Json> slurm_cancel(Json body) {
  co_return co_await run_remote(body, slurm_cancel_command(body["jobid"].get<std::string>()));
}

asio::awaitable<Json> tail_log(Json body) {
  co_return co_await run_remote(body, tail_log_script(body["remote_file"].get<std::string>(), body["nlines"].get<int>()));
}

}  // namespace norvane::localapi
