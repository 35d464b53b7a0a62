/*
 * Routes one command to its handler by exact match on the type string and awaits the handler's
 * record. The type is compared as given, so "Shell" or "shell " falls through to
 * unsupported_command. is_ssh_command answers from a fixed list that holds only the
 * cluster-reaching types.
 */
#include "norvane/commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "norvane/commands/archive.h"
#include "norvane/commands/shell.h"
#include "norvane/commands/transfer.h"
#include "norvane/credentials/bootstrap.h"
#include "norvane/credentials/keys.h"

namespace norvane::commands {
namespace {

// "shell" and "get-public-key" have handlers here but are absent from this list, so they never
// count as SSH commands.
constexpr std::array<std::string_view, 7> SSH_COMMANDS = {
    "ssh-run",      "rsync-upload",  "rsync-download", "slurm-submit",
    "stage-archive", "fetch-archive", "bootstrap-passwordless-ssh",
};

}  // namespace

bool is_ssh_command(const json::Json& command_type) {
  // Checked first because get_ref on a non-string would throw; a null or number type is simply not
  // an SSH command.
  if (!command_type.is_string()) return false;
  const auto& name = command_type.get_ref<const std::string&>();
  return std::find(SSH_COMMANDS.begin(), SSH_COMMANDS.end(), name) != SSH_COMMANDS.end();
}

json::Json unsupported_command(const json::Json& command_type) {
  json::Json result;
  result["ok"] = false;
  result["error"] = "Unsupported command_type: " + json::as_text(command_type);
  return result;
}

boost::asio::awaitable<json::Json> handle_command(const json::Json& command_type, const json::Json& payload) {
  // A non-string type becomes the empty name, which matches no branch and reaches
  // unsupported_command.
  const std::string name = command_type.is_string() ? command_type.get<std::string>() : std::string();
  if (name == "shell") co_return co_await run_shell(payload);
  if (name == "ssh-run") co_return co_await run_ssh(payload);
  if (name == "bootstrap-passwordless-ssh") co_return co_await credentials::bootstrap_passwordless_ssh_local(payload);
  if (name == "rsync-upload") co_return co_await run_rsync_upload(payload);
  if (name == "rsync-download") co_return co_await run_rsync_download(payload);
  if (name == "slurm-submit") co_return co_await run_slurm_submit(payload);
  if (name == "stage-archive") co_return co_await run_stage_archive(payload);
  if (name == "fetch-archive") co_return co_await run_fetch_archive(payload);
  // This handler returns its record directly rather than as an awaitable, so it is not awaited.
  if (name == "get-public-key") co_return credentials::get_public_key_local(payload);
  co_return unsupported_command(command_type);
}

}  // namespace norvane::commands
