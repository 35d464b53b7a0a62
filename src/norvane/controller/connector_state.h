#pragma once
// The connector's state as the user interface sees it, the fixed set of
// lifecycle event names, and which of those events change the state.
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace norvane::controller {

/// The connector's current state; each has a lower-case text name and a status label.
enum class ConnectorState { IDLE, WAITING, PAIRING, CONNECTED, RECONNECTING, DISCONNECTED, STOPPED, ERROR };

/// The lower-case text name of `state` ("idle", "connected", ...).
[[nodiscard]] std::string_view to_string(ConnectorState state);

/// The only event names the controller logs; every other name is dropped.
inline constexpr std::array<std::string_view, 16> LIFECYCLE_EVENTS{
    "app-start",
    "app-shutdown",
    "menu-loop-started",
    "single-instance-blocked",
    "pairing-dialog-open",
    "pairing-dialog-cancelled",
    "worker-started",
    "worker-error",
    "worker-stopped",
    "pairing-request-start",
    "pairing-request-complete",
    "websocket-thread-start",
    "websocket-connected",
    "websocket-disconnected",
    "ssh-command-start",
    "ssh-command-complete",
};

namespace detail {

/// The events that change the state, and the state each one sets.
inline constexpr std::array<std::pair<std::string_view, ConnectorState>, 5> EVENT_STATE{{
    {"pairing-request-start", ConnectorState::PAIRING},
    {"websocket-thread-start", ConnectorState::RECONNECTING},
    {"websocket-connected", ConnectorState::CONNECTED},
    {"websocket-disconnected", ConnectorState::RECONNECTING},
    {"worker-error", ConnectorState::ERROR},
}};

/// One status line per state (UTF-8: U+2026 ellipsis, U+2713 check mark, U+2014 em dash).
inline constexpr std::array<std::pair<ConnectorState, std::string_view>, 8> LABELS{{
    {ConnectorState::IDLE, "Status: not paired"},
    {ConnectorState::WAITING, "Status: waiting to pair"},
    {ConnectorState::PAIRING, "Status: pairing\u2026"},
    {ConnectorState::CONNECTED, "Status: connected \u2713"},
    {ConnectorState::RECONNECTING, "Status: reconnecting\u2026"},
    {ConnectorState::DISCONNECTED, "Status: disconnected"},
    {ConnectorState::STOPPED, "Status: stopped"},
    {ConnectorState::ERROR, "Status: error \u2014 re-pair"},
}};

}  // namespace detail

/// True when `event` is one of `LIFECYCLE_EVENTS`.
[[nodiscard]] bool is_lifecycle_event(std::string_view event);

/// The state that `event` sets, or nothing when it leaves the state alone.
[[nodiscard]] std::optional<ConnectorState> state_after(std::string_view event);

/// The status line for `state`; a state without a label reads as never paired.
[[nodiscard]] std::string_view state_label(ConnectorState state);

}  // namespace norvane::controller
