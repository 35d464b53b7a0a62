/*
 * Builds and runs the rsync transfer and sbatch submission handlers. run_rsync reads the payload,
 * checks the destination, ensures the identity key exists, and runs rsync with an "-e" ssh
 * command; upload and download differ only in the order they read the two paths and in which side
 * comes first in argv. run_slurm_submit turns its payload into an ssh-run payload through
 * detail::remote_step, awaits run_ssh, and adds the job id that find_job_id takes from stdout.
 */
#include "norvane/commands/transfer.h"

#include <chrono>
#include <utility>
#include <vector>

#include "norvane/commands/shell.h"
#include "norvane/credentials/keys.h"
#include "norvane/json/convert.h"
#include "norvane/process/rsync_path.h"
#include "norvane/process/runner.h"
#include "norvane/process/ssh_options.h"
#include "norvane/text/quote.h"

namespace norvane::commands {
namespace {

constexpr int DEFAULT_RSYNC_TIMEOUT_SECONDS = 300;
constexpr int DEFAULT_SUBMIT_TIMEOUT_SECONDS = 60;
constexpr std::string_view SUBMITTED = "Submitted batch job";

enum class Direction { Upload, Download };

boost::asio::awaitable<json::Json> run_rsync(const json::Json& payload, Direction direction) {
  std::string local_path;
  std::string remote_path;
  // The field read first is the one whose fault is reported when both paths are bad: local_path
  // for upload, remote_path for download.
  if (direction == Direction::Upload) {
    local_path = json::text_field(payload, "local_path");
    remote_path = json::text_field(payload, "remote_path");
  } else {
    remote_path = json::text_field(payload, "remote_path");
    local_path = json::text_field(payload, "local_path");
  }
  const std::string host = json::text_field(payload, "host");
  const std::string user = json::text_field(payload, "user");
  const int port = json::integer_field(payload, "port", process::DEFAULT_SSH_PORT);
  const int timeout = json::integer_field(payload, "timeout", DEFAULT_RSYNC_TIMEOUT_SECONDS);
  // The destination is checked before the key is ensured, so a rejected user or host creates no
  // key pair.
  process::check_ssh_destination(user, host);
  const std::string key = credentials::ensure_identity_key(payload).private_key;

  std::string remote = rsync_remote_location(user, host, remote_path);
  // "--" ends rsync's options: a local path starting with "-" stays a path.
  std::vector<std::string> argv = {"rsync", "-az", "-e", rsync_remote_shell(key, port), "--"};
  std::string local = process::rsync_local_path(local_path);
  if (direction == Direction::Upload) {
    argv.push_back(std::move(local));
    argv.push_back(std::move(remote));
  } else {
    argv.push_back(std::move(remote));
    argv.push_back(std::move(local));
  }
  process::CommandResult result = co_await process::run_subprocess(std::move(argv), std::chrono::seconds(timeout));
  co_return std::move(result).to_json();
}

}  // namespace

std::string rsync_remote_shell(std::string_view key_path, int port) {
  // Example: key "/k" and port 2222 give "ssh -i /k -p 2222" followed by each batch option after
  // one space. Only the key path is quoted; the options are added unquoted.
  std::string text = "ssh -i " + text::shell_quote(key_path) + " -p " + std::to_string(port);
  for (const auto option : process::SSH_BATCH_OPTIONS) {
    text += ' ';
    text += option;
  }
  return text;
}

std::string rsync_remote_location(std::string_view user, std::string_view host, std::string_view path) {
  std::string location(user);
  location += '@';
  // Only a ":" triggers brackets. Example: ("u", "::1", "x") gives "u@[::1]:x", and an empty path
  // gives "u@h:".
  if (host.find(':') != std::string_view::npos) {
    location += '[';
    location += host;
    location += ']';
  } else {
    location += host;
  }
  location += ':';
  location += path;
  return location;
}

// Walks the output one line at a time; the last line may lack a newline. The match is literal and
// case-sensitive. Example: "  >> Submitted batch job\t\t 99   " is trimmed to end at "99"; the
// last blank comes just before it, so the result is "99".
std::optional<std::string> find_job_id(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.find(SUBMITTED) != std::string_view::npos) {
      constexpr std::string_view BLANKS = " \t\r\n\v\f";
      line = line.substr(0, line.find_last_not_of(BLANKS) + 1);  // the phrase is in it: never empty
      const auto before = line.find_last_of(BLANKS);
      return std::string(before == std::string_view::npos ? line : line.substr(before + 1));
    }
    // Without a further newline this was the last line.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

boost::asio::awaitable<json::Json> run_rsync_upload(const json::Json& payload) {
  co_return co_await run_rsync(payload, Direction::Upload);
}

boost::asio::awaitable<json::Json> run_rsync_download(const json::Json& payload) {
  co_return co_await run_rsync(payload, Direction::Download);
}

boost::asio::awaitable<json::Json> run_slurm_submit(const json::Json& payload) {
  const std::string remote_script = json::text_field(payload, "remote_script");
  const std::string host = json::text_field(payload, "host");
  const std::string user = json::text_field(payload, "user");
  const int port = json::integer_field(payload, "port", process::DEFAULT_SSH_PORT);
  const int timeout = json::integer_field(payload, "timeout", DEFAULT_SUBMIT_TIMEOUT_SECONDS);

  // "--" ends sbatch's options: a script name starting with "-" stays a name.
  const json::Json step =
      detail::remote_step(payload, host, user, port, "sbatch -- " + text::shell_quote(remote_script), timeout);
  json::Json record = co_await run_ssh(step);
  const json::Json* out = json::find_member(record, "stdout");
  // A record without a text stdout is searched as empty, which gives no job id.
  const std::optional<std::string> job_id =
      find_job_id(out != nullptr && out->is_string() ? out->get_ref<const std::string&>() : std::string_view());
  // When no line matched, jobid is null and submitted is false; the record's ok and returncode are
  // left as run_ssh set them.
  record["jobid"] = job_id ? json::Json(*job_id) : json::Json(nullptr);
  record["submitted"] = job_id.has_value();
  co_return record;
}

namespace detail {

json::Json remote_step(const json::Json& payload, std::string_view host, std::string_view user, int port,
                       std::string command, int timeout) {
  json::Json step;
  step["host"] = host;
  step["user"] = user;
  step["port"] = port;
  step["command"] = std::move(command);
  step["timeout"] = timeout;
  // cluster_name is copied only when present, whatever its type, so run_ssh picks the same
  // identity and rejects the same faults; when absent, run_ssh applies its own default.
  if (const json::Json* cluster_name = json::find_member(payload, "cluster_name")) step["cluster_name"] = *cluster_name;
  return step;
}

}  // namespace detail

}  // namespace norvane::commands
