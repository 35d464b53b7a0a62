// One text frame from the relay, taken the way the session takes it: parsed
// with the nesting limit, classified, a command dispatched (under a type that
// no handler has, so nothing runs) and its reply written; the same text as an
// answer to "auth" gives a refusal reason printed with controls escaped.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fuzz_check.h"
#include "norvane/commands/dispatcher.h"
#include "norvane/json/wire.h"
#include "norvane/relay/protocol.h"
#include "norvane/text/text.h"

namespace {

using norvane::fuzz::check;
using norvane::json::Json;
namespace json = norvane::json;

// A string type becomes one that no handler has; other values cannot match one.
Json unknown_type(const Json& type) { return type.is_string() ? Json("fuzz:" + type.get<std::string>()) : type; }

Json dispatch(const Json& type, const Json& payload) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, norvane::commands::handle_command(type, payload), boost::asio::use_future);
  loop.run();
  return result.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto message = json::parse(norvane::fuzz::as_text(data, size));
  if (!message) return 0;

  // As the answer to "auth": the reason shown for a refusal.
  const Json* type = json::find_member(*message, "type");
  if (json::loosely_true(type)) {
    const std::string reason = norvane::text::escape_controls(json::as_text(*type));
    for (char c : reason) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "reason without controls");
  }

  if (!message->is_object()) return 0;
  if (norvane::relay::classify_message(*message) != norvane::relay::MessageKind::Command) return 0;
  const Json* id = json::find_member(*message, "command_id");
  const Json* command_type = json::find_member(*message, "command_type");
  const Json* payload = json::find_member(*message, "payload");
  const Json dispatched_type = unknown_type(command_type != nullptr ? *command_type : Json(nullptr));
  norvane::commands::is_ssh_command(dispatched_type);
  Json result = dispatch(dispatched_type, payload != nullptr ? *payload : Json::object());
  check(result.is_object() && result.value("ok", true) == false, "an unknown type is answered with ok false");

  const std::string reply = json::dump_wire(
      norvane::relay::command_reply(id != nullptr ? *id : Json(nullptr), dispatched_type, std::move(result)));
  for (char c : reply) check(static_cast<unsigned char>(c) < 0x80, "the reply is ASCII");
  auto again = json::parse(reply);
  check(again.has_value() && again->is_object(), "the reply parses back");
  return 0;
}
