#pragma once
// The pairing exchange: one HTTPS POST that trades a pairing code for a
// session credential.
#include <chrono>
#include <optional>
#include <string>

#include "norvane/json/wire.h"
#include "norvane/relay/stop_flag.h"

namespace norvane::relay {

/// The relay's answer object (holding `session_id` and `session_secret`) when
/// the exchange succeeds; nothing otherwise, without a request when the
/// trimmed code is empty. Prints the could-not-reach line when no answer
/// comes. Throws when a 200 answer is JSON but not an object. A `stop` set
/// while the request runs abandons it (tested every `stop_poll`): nothing,
/// and no line.
std::optional<json::Json> pair_session(const std::string& relay, const std::string& pairing_code,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15),
                                       const StopFlag* stop = nullptr,
                                       std::chrono::milliseconds stop_poll = std::chrono::milliseconds(250));

}  // namespace norvane::relay
