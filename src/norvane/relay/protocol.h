#pragma once
// The relay protocol's URLs, messages and close statuses.
#include <optional>
#include <string>
#include <string_view>

#include "norvane/json/wire.h"

namespace norvane::relay {

/// Pairing endpoint: the base URL without trailing "/", then "/connector/pair".
std::string pairing_url(std::string_view relay);

/// Control-socket URL of a session derived from the relay base URL.
std::string control_socket_url(std::string_view relay, std::string_view session);

/// Data-socket URL for tunnels of a session derived from the relay base URL.
std::string data_socket_url(std::string_view relay, std::string_view session);

/// Whether an optional text is given and not empty ("" counts as not given).
inline bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

/// `ws_url` when non-empty; else the control-socket URL of `session` when
/// non-empty; else nothing.
std::optional<std::string> resolve_ws_url(std::string_view relay, const std::optional<std::string>& session = std::nullopt,
                                          const std::optional<std::string>& ws_url = std::nullopt);

/// True for the close statuses with which the relay ends a session for good.
bool is_terminal_close(int code);

/// {"type": "auth", "secret": secret}
json::Json auth_message(const std::string& secret);

/// {"command_id": id, "command_type": type, "result": result}
json::Json command_reply(const json::Json& command_id, const json::Json& command_type, json::Json result);

/// How the connector treats one JSON object received on the control socket.
enum class MessageKind { TunnelOpen, Command, Ignored };
MessageKind classify_message(const json::Json& message);

namespace detail {
/// The WebSocket base: trailing "/" removed, "http://" → "ws://", "https://" → "wss://".
std::string relay_ws_base(std::string_view relay);
}  // namespace detail

}  // namespace norvane::relay
