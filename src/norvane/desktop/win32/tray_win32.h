#pragma once
// The tray application on Windows: a notification-area icon whose image and
// hover text show the connector's state, and whose menu shows the status and
// offers pairing (a modal dialog pre-filled from the clipboard), the setup
// page, the log file and quitting; pairing outcomes and second launches are
// told in the icon's balloon. Windows always has a notification area, so the
// icon is the application's one face. Like the Qt tray it only draws and
// forwards: every decision is in tray_actions.h, status_glance.h,
// pairing_outcome.h and presence.h.
#include <memory>
#include <optional>
#include <string>

#include "norvane/controller/controller.h"
#include "norvane/desktop/application.h"
#include "norvane/desktop/notification.h"
#include "norvane/desktop/pairing_outcome.h"
#include "norvane/desktop/status_glance.h"
#include "norvane/relay/stop_flag.h"

namespace norvane::desktop::win32 {

class Win32Tray {
 public:
  /// How often the tray looks at the state, in milliseconds.
  static constexpr unsigned TICK_MILLISECONDS = 1000;

  /// Draws the three images and creates the hidden window that receives the
  /// icon's events; shows and starts nothing.
  Win32Tray(controller::ConnectorController& controller, AppSettings settings);
  ~Win32Tray();
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  /// Starts the controller with NORVANE_PAIRING_CODE when set, adds the icon,
  /// emits "menu-loop-started", listens for second launches on `raise`, and
  /// runs the message loop until `quit`.
  void run(RaiseRequests* raise = nullptr);

  /// "Pair with Norvane…": the dialog, then the controller.
  void pair();
  /// "Quit": "app-shutdown", the controller stopped, then the loop ended.
  void quit();
  /// A second launch asked this instance forward.
  void raise();
  /// The timer's work: shows the state on the icon, keeps an open menu's
  /// status line current and tells a pairing's outcome.
  void tick();
  /// Opens the menu at the mouse pointer and carries out the chosen entry.
  void show_menu();

  /// The modal dialog pre-filled from the clipboard; nothing when cancelled.
  std::optional<std::string> prompt_pairing_code();

 private:
  struct Native;
  void notify(const Notification& notice);
  void after_pairing(PairAttempt attempt);

  controller::ConnectorController& controller_;
  AppSettings settings_;
  relay::StopFlag poll_stop_;
  std::unique_ptr<Native> native_;
  // The image the icon shows now.
  std::optional<StatusIcon> icon_state_;
  PairingOutcomeWatcher outcome_;
  RaiseRequests* raise_ = nullptr;
  bool quitting_ = false;
};

}  // namespace norvane::desktop::win32
