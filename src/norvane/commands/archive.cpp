#include "norvane/commands/archive.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "norvane/commands/shell.h"
#include "norvane/commands/temp_dir.h"
#include "norvane/commands/transfer.h"
#include "norvane/commands/tree_archive.h"
#include "norvane/credentials/keys.h"
#include "norvane/json/convert.h"
#include "norvane/process/files.h"
#include "norvane/process/rsync_path.h"
#include "norvane/process/runner.h"
#include "norvane/process/ssh_options.h"
#include "norvane/text/base64.h"
#include "norvane/text/quote.h"

namespace norvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr int DEFAULT_ARCHIVE_TIMEOUT_SECONDS = 600;
constexpr int MKDIR_TIMEOUT_SECONDS = 60;

/// An archive name whose last component cannot name a file.
class ArchiveNameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The cluster account that a command reaches.
struct Remote {
  std::string host;
  std::string user;
  int port = process::DEFAULT_SSH_PORT;
};

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

/// The last "/"-separated component of `name`, refused when it cannot name a
/// file inside the temporary directory.
std::string archive_file_name(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) {
    throw ArchiveNameError("archive_name does not end in a file name");
  }
  return std::string(last);
}

std::vector<std::string> rsync_command(const Json& payload, const Remote& remote, std::string source,
                                       std::string destination) {
  process::check_ssh_destination(remote.user, remote.host);
  const std::string key = credentials::ensure_identity_key(payload).private_key;
  // Both paths are ours or a remote location "{user}@{host}:...": neither
  // starts with "-"; "--" keeps it so.
  return {"rsync", "-az", "-e", rsync_remote_shell(key, remote.port), "--", std::move(source), std::move(destination)};
}

Json with_stage(Json record, std::string_view stage) {
  record["stage"] = stage;
  return record;
}

boost::asio::awaitable<Json> stage_archive(const Json& payload, const Remote& remote, std::string_view archive_name,
                                           const std::string& archive_b64, const std::string& remote_dir,
                                           int timeout) {
  PrivateTempDir temp;
  const std::string file_name = archive_file_name(archive_name);
  const fs::path local_archive = temp.path() / file_name;
  detail::write_new_file_from_base64(local_archive, archive_b64);

  // Key generation (when needed) happens here, on this thread, before ssh runs.
  Json mkdir_record = co_await run_ssh(detail::remote_step(
      payload, remote.host, remote.user, remote.port, "mkdir -p -- " + text::shell_quote(remote_dir),
      MKDIR_TIMEOUT_SECONDS));
  if (mkdir_record["ok"] != true) co_return with_stage(std::move(mkdir_record), "mkdir_remote_dir");

  process::CommandResult upload = co_await process::run_subprocess(
      rsync_command(payload, remote, process::rsync_local_path(local_archive),
                    rsync_remote_location(remote.user, remote.host, remote_dir + "/")),
      std::chrono::seconds(timeout));
  if (!upload.ok) co_return with_stage(std::move(upload).to_json(), "rsync_archive");

  // The archive now lies at {remote_dir without trailing "/"}/{file_name}.
  // tar is given its name relative to the directory it runs in, so that a
  // relative remote_dir (counted from the login directory) works as well.
  const std::string extract = "cd -- " + text::shell_quote(remote_dir) + " && tar -xzf " +
                              text::shell_quote(file_name.front() == '-' ? "./" + file_name : file_name) +
                              " && ls -lah";
  Json extract_record =
      co_await run_ssh(detail::remote_step(payload, remote.host, remote.user, remote.port, extract, timeout));
  co_return with_stage(std::move(extract_record), "extract_archive");
}

boost::asio::awaitable<Json> fetch_archive(const Json& payload, const Remote& remote, std::string remote_path,
                                           int timeout) {
  PrivateTempDir temp;
  const fs::path outputs = temp.path() / "outputs";
  fs::create_directory(outputs);

  process::CommandResult download = co_await process::run_subprocess(
      rsync_command(payload, remote, rsync_remote_location(remote.user, remote.host, remote_path),
                    process::rsync_local_path(outputs) + "/"),
      std::chrono::seconds(timeout));
  if (!download.ok) co_return with_stage(std::move(download).to_json(), "rsync_remote_outputs");

  // The archive is built whole before the record exists, so that a failure
  // still becomes the failure record; its Base64 text is made as it is built.
  std::string archive_b64 = tree_archive_base64(outputs);
  Json record = json::object_with_room(6);
  record["ok"] = true;
  record["stage"] = "fetch_archive";
  record["archive_name"] = FETCHED_ARCHIVE_NAME;
  record["archive_b64"] = std::move(archive_b64);
  record["stdout"] = std::move(download.stdout_text);
  record["stderr"] = std::move(download.stderr_text);
  co_return record;
}

}  // namespace

void detail::write_new_file_from_base64(const fs::path& file, std::string_view text) {
  // Slices small enough that their bytes are still in the cache when they
  // are copied into the file.
  constexpr std::size_t SLICE = 256 * 1024;  // of text
  process::File out = process::create_private_file(file);
  text::Base64Decoder decoder;
  std::string bytes;
  bytes.reserve(SLICE / 4 * 3 + 3);
  for (std::size_t at = 0; at < text.size(); at += SLICE) {
    bytes.clear();
    decoder.decode(text.substr(at, SLICE), bytes);
    out.write(bytes);
  }
  bytes.clear();
  decoder.finish(bytes);
  out.write(bytes);
  out.close();
}

Json failure_record(const std::exception& failure) {
  std::string kind = "Error";
  if (dynamic_cast<const text::Base64Error*>(&failure) != nullptr) {
    kind = "Base64Error";
  } else if (dynamic_cast<const ArchiveError*>(&failure) != nullptr) {
    kind = "ArchiveError";
  } else if (dynamic_cast<const ArchiveNameError*>(&failure) != nullptr) {
    kind = "ArchiveNameError";
  } else if (dynamic_cast<const json::PayloadError*>(&failure) != nullptr) {
    kind = "PayloadError";
  } else if (dynamic_cast<const std::system_error*>(&failure) != nullptr) {
    kind = "SystemError";
  }
  Json record;
  record["ok"] = false;
  record["stage"] = FAILURE_STAGE;
  record["error"] = kind + ": " + failure.what();
  return record;
}

// Both handlers read their payload in two steps. First, in the field order,
// what the command cannot begin without: every required field present, and
// `port` and `timeout` converted. These faults leave the handler. Everything
// after that, a field of the wrong type included, ends in the failure record.

boost::asio::awaitable<Json> run_stage_archive(const Json& payload) {
  const Json& host = json::required_field(payload, "host");
  const Json& user = json::required_field(payload, "user");
  const int port = json::integer_field(payload, "port", process::DEFAULT_SSH_PORT);
  const Json& archive_name = json::required_field(payload, "archive_name");
  const Json& archive_b64 = json::required_field(payload, "archive_b64");
  const Json& remote_dir = json::required_field(payload, "remote_dir");
  const int timeout = json::integer_field(payload, "timeout", DEFAULT_ARCHIVE_TIMEOUT_SECONDS);

  try {
    const Remote remote{json::text_of(host, "host"), json::text_of(user, "user"), port};
    const std::string name = json::text_of(archive_name, "archive_name");
    const std::string directory = json::text_of(remote_dir, "remote_dir");
    // Decoded before the first suspension, so the reference may point into the payload.
    const std::string& b64 = json::text_of(archive_b64, "archive_b64");
    co_return co_await stage_archive(payload, remote, name, b64, directory, timeout);
  } catch (const std::exception& failure) {
    co_return failure_record(failure);
  }
}

boost::asio::awaitable<Json> run_fetch_archive(const Json& payload) {
  const Json& host = json::required_field(payload, "host");
  const Json& user = json::required_field(payload, "user");
  const int port = json::integer_field(payload, "port", process::DEFAULT_SSH_PORT);
  // Exactly one trailing "/": rsync then copies the directory's contents.
  std::string remote_path = std::string(without_trailing_slashes(json::text_field(payload, "remote_path"))) + "/";
  const int timeout = json::integer_field(payload, "timeout", DEFAULT_ARCHIVE_TIMEOUT_SECONDS);

  try {
    const Remote remote{json::text_of(host, "host"), json::text_of(user, "user"), port};
    co_return co_await fetch_archive(payload, remote, std::move(remote_path), timeout);
  } catch (const std::exception& failure) {
    co_return failure_record(failure);
  }
}

}  // namespace norvane::commands
