#include "norvane/commands/shell.h"

#include <chrono>
#include <utility>

#include "norvane/credentials/keys.h"
#include "norvane/json/convert.h"
#include "norvane/process/runner.h"
#include "norvane/process/ssh_options.h"
#include "norvane/text/quote.h"

namespace norvane::commands {
namespace {

constexpr int DEFAULT_TIMEOUT_SECONDS = 60;

}  // namespace

std::vector<std::string> ssh_identity_args(const json::Json& payload) {
  return {"-i", credentials::ensure_identity_key(payload).private_key};
}

boost::asio::awaitable<json::Json> run_shell(const json::Json& payload) {
  std::string command = json::text_field(payload, "command", "");
  const int timeout = json::integer_field(payload, "timeout", DEFAULT_TIMEOUT_SECONDS);

  std::vector<std::string> argv = {"bash", "-lc", command};
  process::RunOutcome outcome = co_await process::run_offloaded(std::move(argv), std::chrono::seconds(timeout));
  co_return process::to_command_result(std::move(outcome), std::move(command), process::COMMAND_TIMED_OUT).to_json();
}

boost::asio::awaitable<json::Json> run_ssh(const json::Json& payload) {
  const std::string host = json::text_field(payload, "host");
  const std::string user = json::text_field(payload, "user");
  const int port = json::integer_field(payload, "port", process::DEFAULT_SSH_PORT);
  std::string command = json::text_field(payload, "command");
  const int timeout = json::integer_field(payload, "timeout", DEFAULT_TIMEOUT_SECONDS);
  process::check_ssh_destination(user, host);

  // Key generation stays on this thread; only the ssh run moves to the pool.
  std::vector<std::string> argv = {"ssh"};
  for (auto& argument : ssh_identity_args(payload)) argv.push_back(std::move(argument));
  argv.insert(argv.end(), {"-p", std::to_string(port)});
  argv.insert(argv.end(), process::SSH_BATCH_OPTIONS.begin(), process::SSH_BATCH_OPTIONS.end());
  // "--" ends ssh's options: neither the destination nor a command text that
  // starts with "-" can be taken for one (ssh reads options after the
  // destination too, unless they are ended).
  argv.insert(argv.end(), {"--", user + "@" + host, std::move(command)});

  std::string command_line = text::quote_command_line(argv);
  process::RunOutcome outcome = co_await process::run_offloaded(std::move(argv), std::chrono::seconds(timeout));
  co_return process::to_command_result(std::move(outcome), std::move(command_line), SSH_COMMAND_TIMED_OUT).to_json();
}

}  // namespace norvane::commands
