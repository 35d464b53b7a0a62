#pragma once
// The pairing exchange: one HTTPS POST that trades a pairing code for a
// session credential.
#include <chrono>
#include <optional>
#include <string>

#include "norvane/json/wire.h"

namespace norvane::relay {

/// The relay's answer object (holding `session_id` and `session_secret`) when
/// the exchange succeeds; nothing otherwise, without a request when the
/// trimmed code is empty. Prints the could-not-reach line when no answer
/// comes. Throws when a 200 answer is JSON but not an object.
std::optional<json::Json> pair_session(const std::string& relay, const std::string& pairing_code,
                                       std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace norvane::relay
