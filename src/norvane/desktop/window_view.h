#pragma once
// What the pairing/status window shows in each connector state, and the action
// ids through which it reports its buttons. A renderer draws the view as it is
// and reports a press as (action id, normalised field text).
#include <string>
#include <string_view>
#include <vector>

#include "norvane/build_config.h"
#include "norvane/controller/connector_state.h"
#include "norvane/desktop/urls.h"

namespace norvane::desktop {

/// Start the connector with the code from the field.
inline constexpr std::string_view ACTION_PAIR = "pair";
/// Open `NORVANE_URL` in the default browser.
inline constexpr std::string_view ACTION_OPEN_NORVANE = "open-norvane";
/// Hide the window because the user asked to.
inline constexpr std::string_view ACTION_HIDE = "hide";
/// Open the Connector Setup page in the default browser.
inline constexpr std::string_view ACTION_OPEN_SETUP = "open-setup";
/// Show the log file in the platform's viewer.
inline constexpr std::string_view ACTION_OPEN_LOG = "open-log";
/// Quit the application: the same path as the menus' "Quit".
inline constexpr std::string_view ACTION_QUIT = "quit";

/// The web platform that "open-norvane" opens: the built-in relay origin and "/".
inline const std::string NORVANE_URL = norvane_url(DEFAULT_RELAY);

/// The window's layout family.
enum class WindowMode { ONBOARDING, WORKING, CONNECTED };

/// What the window stands beside, which decides what its texts promise.
enum class WindowRole {
  /// The macOS menu bar, whose menu stays when the window is closed.
  BESIDE_MENU_BAR,
  /// Nothing: a desktop without a system tray, where the window is the
  /// application's only face. Closing it leaves the connector running, a
  /// second launch brings it back, and it carries the menu's actions itself.
  STANDALONE,
};

/// The lower-case text name of `mode` ("onboarding", "working", "connected").
[[nodiscard]] std::string_view to_string(WindowMode mode);

/// One button of the window: its label and the action id it reports.
struct WindowButton {
  std::string label;
  std::string action;

  bool operator==(const WindowButton&) const = default;
};

/// The window's content for one state.
struct WindowView {
  WindowMode mode = WindowMode::ONBOARDING;
  std::string title;
  std::string headline;
  std::string body;
  bool show_code_field = false;
  /// Placeholder of the code field; empty except in `ONBOARDING` views.
  std::string field_placeholder;
  /// First to last; one or two entries.
  std::vector<WindowButton> buttons;
  /// Small print under the buttons; empty when there is none.
  std::string footnote;
  /// The menu's actions that a standalone window carries below its footnote
  /// (setup page, log file, quit), first to last; empty beside the menu bar.
  std::vector<WindowButton> menu_actions;

  bool operator==(const WindowView&) const = default;
};

/// The window's content for `state`; the same state and role always give an
/// equal view.
[[nodiscard]] WindowView window_view(controller::ConnectorState state,
                                     WindowRole role = WindowRole::BESIDE_MENU_BAR);

/// The same for a state given by its text name ("connected", ...); a text that
/// names no state gives the onboarding view of a never-paired connector.
[[nodiscard]] WindowView window_view(std::string_view state);

/// True for every state whose view is not the connected one.
[[nodiscard]] bool should_show_on_state(controller::ConnectorState state);

}  // namespace norvane::desktop
