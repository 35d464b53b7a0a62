#pragma once
// The "shell" and "ssh-run" commands: a command line for the workstation's
// login shell, and one run on a cluster host over SSH with the identity's key.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvane/json/wire.h"

namespace norvane::commands {

/// stderr of a timed-out ssh run that wrote nothing to standard error.
inline constexpr std::string_view SSH_COMMAND_TIMED_OUT = "SSH command timed out";

/// "-i" and the private key path of the payload's identity (cluster_name,
/// user, host), creating the key pair when needed. Runs on the caller's thread.
std::vector<std::string> ssh_identity_args(const json::Json& payload);

/// Handler of "shell": `command` (default "") through "bash -lc" with
/// `timeout` (default 60 s). The record's command is the text as received.
/// Payload faults throw json::PayloadError. Await it directly: `payload` is
/// read before the first suspension only.
boost::asio::awaitable<json::Json> run_shell(const json::Json& payload);

/// Handler of "ssh-run": `command` on `user`@`host` (port default 22, timeout
/// default 60 s) with the identity's key and SSH_BATCH_OPTIONS. The record's
/// command is the quoted argument list. Payload faults throw json::PayloadError.
boost::asio::awaitable<json::Json> run_ssh(const json::Json& payload);

}  // namespace norvane::commands
