#pragma once
// Dispatch of the relay's commands to their handlers.
#include <boost/asio/awaitable.hpp>

#include "norvane/json/wire.h"

namespace norvane::commands {

/// The result object of one command. Handlers answer foreseen failures with a
/// record; an exception means the handler could not produce one, and the
/// session then ends the connection without a reply.
boost::asio::awaitable<json::Json> handle_command(const json::Json& command_type, const json::Json& payload);

/// True for the command types that reach the cluster and are bracketed by
/// "ssh-command-start" and "ssh-command-complete".
bool is_ssh_command(const json::Json& command_type);

/// The reply for a type with no handler.
json::Json unsupported_command(const json::Json& command_type);

}  // namespace norvane::commands
