#pragma once
// The operations of the local HTTP API: host check, shell, SSH, rsync, Slurm
// and log tail. Each handler takes its request body, already checked against
// its model and with defaults filled in, and answers one reply object;
// failed operations are reported inside the reply.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvane/json/wire.h"

namespace norvane::localapi {

inline constexpr std::string_view APP_VERSION = "0.1.0";
inline constexpr std::string_view APP_TITLE = "Norvane Connector";

/// The last line of stderr of a command that the server's stop ended.
inline constexpr std::string_view COMMAND_STOPPED = "Command ended: the local API is stopping";

/// The bounds of /tail-log's line count.
inline constexpr int TAIL_MIN_LINES = 1;
inline constexpr int TAIL_MAX_LINES = 500;

/// "ssh", "-p", port, "-o", "BatchMode=yes", "-o",
/// "StrictHostKeyChecking=accept-new", "{user}@{host}", command. No key
/// option: ssh offers what the user's own configuration and agent provide.
std::vector<std::string> ssh_argv(const std::string& host, const std::string& user, int port, std::string command);

/// rsync's remote shell: the ssh options above as one text.
std::string rsync_remote_shell(int port);

/// The Slurm command texts, each job id or script path as one quoted word.
std::string slurm_submit_command(std::string_view remote_script);
std::string slurm_status_command(std::string_view jobid);
std::string slurm_cancel_command(std::string_view jobid);

/// The last word of the first line of `output` that contains
/// "Submitted batch job"; nothing when no line does.
std::optional<std::string> find_job_id(std::string_view output);

/// The remote script of /tail-log: the last `nlines` (clamped to 1..500) lines
/// of `remote_file` when it is a regular file, else a not-found line and a
/// listing of its parent directory. The name appears only shell-quoted.
std::string tail_log_script(std::string_view remote_file, int nlines);

/// Counts the threads that wait for the handlers' processes, so that the
/// server can wait for the last one to end before it goes away.
class ProcessThreads {
 public:
  void enter();
  void leave();
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};
ProcessThreads& process_threads();

/// Handlers, one per route.
boost::asio::awaitable<json::Json> status(json::Json body);
boost::asio::awaitable<json::Json> check_host(json::Json body);
boost::asio::awaitable<json::Json> shell(json::Json body);
boost::asio::awaitable<json::Json> ssh_run(json::Json body);
boost::asio::awaitable<json::Json> rsync_upload(json::Json body);
boost::asio::awaitable<json::Json> rsync_download(json::Json body);
boost::asio::awaitable<json::Json> slurm_submit(json::Json body);
boost::asio::awaitable<json::Json> slurm_status(json::Json body);
boost::asio::awaitable<json::Json> slurm_cancel(json::Json body);
boost::asio::awaitable<json::Json> tail_log(json::Json body);

}  // namespace norvane::localapi
