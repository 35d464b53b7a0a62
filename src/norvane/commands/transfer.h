#pragma once
// The "rsync-upload", "rsync-download" and "slurm-submit" commands: rsync in
// either direction with the identity's key, and sbatch of a script that lies
// on the cluster.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "norvane/json/wire.h"

namespace norvane::commands {

/// rsync's "-e" text: "ssh -i {key} -p {port}" and the batch options, the key
/// path shell-quoted (rsync splits this text into words honouring quotes).
std::string rsync_remote_shell(std::string_view key_path, int port);

/// rsync's remote location "{user}@{host}:{path}"; a host holding ":" (an IPv6
/// address) is bracketed, so rsync never reads "host::path" as a daemon module.
std::string rsync_remote_location(std::string_view user, std::string_view host, std::string_view path);

/// The job id in sbatch's output: the last blank-separated word of the first
/// line containing "Submitted batch job"; nothing when no line does.
std::optional<std::string> find_job_id(std::string_view output);

/// Handler of "rsync-upload": local_path to {user}@{host}:{remote_path}
/// (port 22, timeout 300 s). The record is the rsync run's. Payload faults
/// throw json::PayloadError. Await it directly.
boost::asio::awaitable<json::Json> run_rsync_upload(const json::Json& payload);

/// Handler of "rsync-download": {user}@{host}:{remote_path} to local_path.
boost::asio::awaitable<json::Json> run_rsync_download(const json::Json& payload);

/// Handler of "slurm-submit": "sbatch -- {remote_script}" over ssh (timeout
/// 60 s); the ssh record with "jobid" (text or null) and "submitted" added.
boost::asio::awaitable<json::Json> run_slurm_submit(const json::Json& payload);

namespace detail {
/// The ssh payload of one remote step: host, user, port and cluster_name of
/// `payload` with `command` and `timeout`.
json::Json remote_step(const json::Json& payload, std::string_view host, std::string_view user, int port,
                       std::string command, int timeout);
}  // namespace detail

}  // namespace norvane::commands
