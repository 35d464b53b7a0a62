/*
 * Maps each connector state to the window's content. A private function builds the menu-bar view
 * by switching on the state, and the public window_view adapts that view for the standalone role
 * by changing only texts and adding the menu's actions. The text overload matches a name against
 * the listed states and falls back to IDLE, and should_show_on_state reads the view's mode.
 */
#include "norvane/desktop/window_view.h"

#include <array>

namespace norvane::desktop {
namespace {

using controller::ConnectorState;

constexpr std::string_view TITLE = "Norvane Connector";

// The states the text overload can match by name; a state missing here would fall back to the IDLE
// view when given as text.
constexpr std::array ALL_STATES{
    ConnectorState::IDLE,         ConnectorState::WAITING,      ConnectorState::PAIRING,
    ConnectorState::CONNECTED,    ConnectorState::RECONNECTING, ConnectorState::DISCONNECTED,
    ConnectorState::STOPPED,      ConnectorState::ERROR,
};

// ERROR and DISCONNECTED ask for a fresh code; IDLE, WAITING and STOPPED, the other states that
// reach the onboarding view, get the first-time prompt.
std::string onboarding_body(ConnectorState state) {
  switch (state) {
    case ConnectorState::ERROR:
      return "The pairing session is no longer valid. Enter a fresh pairing code from Norvane:";
    case ConnectorState::DISCONNECTED:
      return "Disconnected. Enter a fresh pairing code from Norvane to reconnect:";
    default:
      return "Enter the pairing code shown in Norvane:";
  }
}

constexpr std::string_view STANDALONE_FOOTNOTE =
    "Closing this window keeps Norvane Connector running. Launch it again to bring the window back; "
    "choose Quit to stop it.";

// Only CONNECTED, PAIRING and RECONNECTING have their own layouts; every other state gets the
// onboarding layout, which differs between states only in its body.
WindowView window_view_beside_menu_bar(ConnectorState state) {
  WindowView view;
  view.title = TITLE;
  switch (state) {
    case ConnectorState::CONNECTED:
      view.mode = WindowMode::CONNECTED;
      view.headline = "\u2713 Connected";
      view.body = "Connected to Norvane. This connector will keep running in the menu bar.";
      view.buttons = {{"Open Norvane", std::string(ACTION_OPEN_NORVANE)}, {"Hide Window", std::string(ACTION_HIDE)}};
      return view;
    case ConnectorState::PAIRING:
    case ConnectorState::RECONNECTING:
      view.mode = WindowMode::WORKING;
      view.headline = "Connecting\u2026";
      view.body = "Establishing the secure bridge to Norvane.";
      view.buttons = {{"Hide Window", std::string(ACTION_HIDE)}};
      return view;
    default:
      view.mode = WindowMode::ONBOARDING;
      view.headline = "Status: Not paired";
      view.body = onboarding_body(state);
      view.show_code_field = true;
      view.field_placeholder = "pairing code";
      view.buttons = {{"Pair", std::string(ACTION_PAIR)}};
      view.footnote = "Norvane Connector will continue running in the menu bar after this window is closed.";
      return view;
  }
}

}  // namespace

std::string_view to_string(WindowMode mode) {
  switch (mode) {
    case WindowMode::ONBOARDING:
      return "onboarding";
    case WindowMode::WORKING:
      return "working";
    case WindowMode::CONNECTED:
      return "connected";
  }
  return "onboarding";
}

WindowView window_view(ConnectorState state, WindowRole role) {
  WindowView view = window_view_beside_menu_bar(state);
  // The standalone view keeps mode, headline, buttons and code field, and replaces only the texts
  // that mention the menu bar.
  if (role == WindowRole::BESIDE_MENU_BAR) return view;
  // No menu bar and no tray: the texts say what closing does, how the window
  // comes back and how to quit, and the window offers the menu's actions.
  if (view.mode == WindowMode::CONNECTED) {
    // Only the connected body mentions the menu bar; the working and onboarding bodies stay
    // unchanged.
    view.body = "Connected to Norvane. The connector keeps running when this window is closed.";
  }
  view.footnote = std::string(STANDALONE_FOOTNOTE);
  view.menu_actions = {{"Open Setup Page", std::string(ACTION_OPEN_SETUP)},
                       {"Open Log File", std::string(ACTION_OPEN_LOG)},
                       {"Quit", std::string(ACTION_QUIT)}};
  return view;
}

// Compares against controller::to_string of each state, so "connected" gives the CONNECTED view,
// while "", "Connected" or an unknown name give the IDLE view; the role is always the menu bar.
WindowView window_view(std::string_view state) {
  for (const ConnectorState known : ALL_STATES) {
    if (controller::to_string(known) == state) return window_view(known);
  }
  return window_view(ConnectorState::IDLE);
}

// Derived from the view, so moving a state into or out of the connected view also changes whether
// the window shows.
bool should_show_on_state(ConnectorState state) { return window_view(state).mode != WindowMode::CONNECTED; }

}  // namespace norvane::desktop
