#pragma once
// The macOS front end: a menu-bar item with the connector's status and menu,
// the pairing/status window, a modal pairing prompt and notifications. It does
// no network work; it hands codes to the controller and learns the
// connector's progress only from its one-second tick.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/controller/controller.h"
#include "norvane/desktop/application.h"
#include "norvane/desktop/menubar_platform.h"
#include "norvane/desktop/pairing_outcome.h"
#include "norvane/desktop/status_window.h"

namespace norvane::desktop {

/// The Edit menu that gives the text fields Command-Z, -X, -C, -V and -A.
inline constexpr std::array<MenuRow, 7> EDIT_MENU{{
    {"Undo", "undo:", "z", KeyModifiers::COMMAND},
    {"Redo", "redo:", "z", KeyModifiers::COMMAND_SHIFT},
    {"", "", "", KeyModifiers::COMMAND},
    {"Cut", "cut:", "x", KeyModifiers::COMMAND},
    {"Copy", "copy:", "c", KeyModifiers::COMMAND},
    {"Paste", "paste:", "v", KeyModifiers::COMMAND},
    {"Select All", "selectAll:", "a", KeyModifiers::COMMAND},
}};

/// The status timer's interval.
inline constexpr double TICK_INTERVAL_SECONDS = 1.0;

class NorvaneConnectorApp {
 public:
  /// Builds the menu, the window and the timer, and starts the connector with
  /// `NORVANE_PAIRING_CODE` when it holds a code. Main thread only.
  NorvaneConnectorApp(controller::ConnectorController& controller, MenuBarPlatform& platform);
  NorvaneConnectorApp(const NorvaneConnectorApp&) = delete;
  NorvaneConnectorApp& operator=(const NorvaneConnectorApp&) = delete;

  // Menu entries.
  void show_window();
  void pair();
  void open_setup();
  void open_log();
  /// "Quit": "app-shutdown", the worker stopped, then the application ends.
  void quit_app();

  /// The application is about to end, by "Quit" or by the system (the Dock's
  /// Quit, a logout): the quit path's steps run unless "Quit" ran them.
  void terminating();
  /// A second launch asked this instance to come to the front.
  void raise();

  /// The window, or nothing when none could be built.
  [[nodiscard]] AppKitConnectorWindow* window() const { return window_.get(); }

 private:
  /// The timer callback: installs the Edit menu until that succeeds, shows the
  /// status label, refreshes the window and brings it back while not connected
  /// unless the user hid it.
  void tick();
  /// The window's callback for the action ids "pair", "open-norvane" and "hide".
  void on_window_action(std::string_view action, std::string_view code);

  /// Adds the Edit menu to the main menu unless one titled "Edit" is there.
  /// A main menu created here also gets the application menu first: the
  /// menu's entries and "Quit Norvane Connector" with Command-Q.
  void install_edit_menu();
  /// Lets a click on the Dock icon call `show_window` when the delegate has no reopen handler.
  void install_reopen_handler();
  /// The clipboard's text when it is shaped like a pairing code (trimmed), else empty.
  std::string clipboard_pairing_code();

  /// Starts the controller; tells of a running worker and follows a started pairing to its outcome.
  PairAttempt start_with(std::string code);

  controller::ConnectorController& controller_;
  MenuBarPlatform& platform_;
  bool user_hid_window_ = false;
  // The state of the previous tick: the window comes back by itself only when
  // the state changes, not at every tick while it is closed or minimised.
  std::optional<controller::ConnectorState> last_state_;
  PairingOutcomeWatcher outcome_;
  bool quitting_ = false;
  bool created_main_menu_ = false;
  MenuBarPlatform::MenuEntry status_item_{};
  std::unique_ptr<AppKitConnectorWindow> window_;
  bool edit_menu_ready_ = false;
};

/// Creates the application, emits "menu-loop-started" and runs the event loop
/// on the calling (main) thread until it ends. A second launch's request to
/// come forward reaches the application on the main thread while it runs.
void run_gui(controller::ConnectorController& controller, MenuBarPlatform& platform, RaiseRequests& raise);

}  // namespace norvane::desktop
