#pragma once
// The event sink through which the session runner reports lifecycle events.
#include <functional>
#include <string_view>

namespace norvane::relay {

/// Receives fixed lifecycle event names only (never payloads, codes or secrets).
/// Called on the runner's thread; must return quickly.
using EventSink = std::function<void(std::string_view event)>;

}  // namespace norvane::relay
