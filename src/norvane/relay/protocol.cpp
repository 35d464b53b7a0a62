#include "norvane/relay/protocol.h"

#include <array>

namespace norvane::relay {
namespace {

constexpr std::array<int, 3> TERMINAL_WS_CODES = {4401, 4404, 4409};

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

namespace detail {

std::string relay_ws_base(std::string_view relay) {
  std::string base = strip_trailing_slashes(relay);
  replace_all(base, "http://", "ws://");
  replace_all(base, "https://", "wss://");
  return base;
}

}  // namespace detail

std::string pairing_url(std::string_view relay) { return strip_trailing_slashes(relay) + "/connector/pair"; }

std::string control_socket_url(std::string_view relay, std::string_view session) {
  return detail::relay_ws_base(relay) + "/connector/ws/" + std::string(session);
}

std::string data_socket_url(std::string_view relay, std::string_view session) {
  return detail::relay_ws_base(relay) + "/connector/tunnel-data/" + std::string(session);
}

std::optional<std::string> resolve_ws_url(std::string_view relay, const std::optional<std::string>& session,
                                          const std::optional<std::string>& ws_url) {
  if (non_empty(ws_url)) return ws_url;
  if (non_empty(session)) return control_socket_url(relay, *session);
  return std::nullopt;
}

bool is_terminal_close(int code) {
  for (int terminal : TERMINAL_WS_CODES) {
    if (code == terminal) return true;
  }
  return false;
}

json::Json auth_message(const std::string& secret) {
  json::Json message;
  message["type"] = "auth";
  message["secret"] = secret;
  return message;
}

json::Json command_reply(const json::Json& command_id, const json::Json& command_type, json::Json result) {
  json::Json reply;
  reply["command_id"] = command_id;
  reply["command_type"] = command_type;
  reply["result"] = std::move(result);
  return reply;
}

MessageKind classify_message(const json::Json& message) {
  const json::Json* type = json::find_member(message, "type");
  if (type != nullptr && *type == "tunnel-open") return MessageKind::TunnelOpen;
  if (message.contains("command_id") || message.contains("command_type")) return MessageKind::Command;
  return MessageKind::Ignored;
}

}  // namespace norvane::relay
