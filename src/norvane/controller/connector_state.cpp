/*
 * Maps each connector state to its text name and status label, and looks up event names in the
 * fixed tables from the header. Every lookup is a linear search over a small constexpr array.
 */
#include "norvane/controller/connector_state.h"

#include <algorithm>

namespace norvane::controller {

std::string_view to_string(ConnectorState state) {
  switch (state) {
    case ConnectorState::IDLE: return "idle";
    case ConnectorState::WAITING: return "waiting";
    case ConnectorState::PAIRING: return "pairing";
    case ConnectorState::CONNECTED: return "connected";
    case ConnectorState::RECONNECTING: return "reconnecting";
    case ConnectorState::DISCONNECTED: return "disconnected";
    case ConnectorState::STOPPED: return "stopped";
    case ConnectorState::ERROR: return "error";
  }
  // Reached only for a value outside the enumerators, such as a cast integer, which then reads as
  // "idle".
  return "idle";
}

bool is_lifecycle_event(std::string_view event) {
  return std::ranges::find(LIFECYCLE_EVENTS, event) != LIFECYCLE_EVENTS.end();
}

std::optional<ConnectorState> state_after(std::string_view event) {
  // The projection compares each row's event name, so the first matching row wins.
  const auto* row = std::ranges::find(detail::EVENT_STATE, event, &decltype(detail::EVENT_STATE)::value_type::first);
  if (row == detail::EVENT_STATE.end()) return std::nullopt;
  return row->second;
}

std::string_view state_label(ConnectorState state) {
  const auto* row = std::ranges::find(detail::LABELS, state, &decltype(detail::LABELS)::value_type::first);
  // A state with no row falls back to the first row, IDLE's "Status: not paired".
  if (row == detail::LABELS.end()) return detail::LABELS.front().second;
  return row->second;
}

}  // namespace norvane::controller
