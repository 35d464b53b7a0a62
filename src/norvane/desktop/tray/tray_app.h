#pragma once
// The tray application: a system-tray icon whose menu shows the connector's
// status and offers pairing, the setup page, the log file and quitting. Where
// the desktop has no system tray it shows the status window instead, so that
// the user can still pair. It only draws and forwards: every decision is in
// tray_actions.h.
#include <QEventLoop>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>
#include <string>

#include "norvane/controller/controller.h"
#include "norvane/desktop/application.h"
#include "norvane/desktop/tray_actions.h"

namespace norvane::desktop::tray {

class StatusWindow;

/// Where the application shows itself.
enum class Presence {
  AUTOMATIC,  ///< the tray icon when the desktop has a system tray, else the window
  TRAY_ICON,
  WINDOW,
};

class NorvaneConnectorTray : public QObject {
  Q_OBJECT

 public:
  /// Builds the image, the menu, the icon and the window; shows and starts
  /// nothing. A QApplication must exist.
  NorvaneConnectorTray(controller::ConnectorController& controller, AppSettings settings);
  ~NorvaneConnectorTray() override;

  /// Starts the controller with NORVANE_PAIRING_CODE when set, starts the
  /// poller, emits "menu-loop-started", shows the icon (or the window) and
  /// runs the event loop until `quit`.
  void run(Presence presence = Presence::AUTOMATIC);

  /// "Pair with Norvane…": the prompt, then the controller.
  void pair();
  /// "Quit": "app-shutdown", the poller told to end, the controller stopped,
  /// then the loop ended.
  void quit();

  /// The modal prompt pre-filled from the clipboard; nothing when cancelled.
  std::optional<std::string> prompt_pairing_code();

  /// Sets the status line to the controller's current label.
  void rebuild_menu();

  QMenu* menu() { return menu_.get(); }
  QSystemTrayIcon& icon() { return icon_; }
  StatusWindow& window() { return *window_; }

  /// The icon's image: the asset when it loads, else `fallback_image()`.
  static QImage tray_image();
  /// A 64 × 64 transparent image with a #0D6EFD disc and a white "C".
  static QImage fallback_image();

 private:
  void build_menu();

  controller::ConnectorController& controller_;
  AppSettings settings_;
  relay::StopFlag poll_stop_;
  std::unique_ptr<QMenu> menu_;
  QAction* status_ = nullptr;
  QSystemTrayIcon icon_;
  std::unique_ptr<StatusWindow> window_;
  std::unique_ptr<StatusPoller> poller_;
  QEventLoop loop_;
  bool quitting_ = false;
};

/// The front end of the desktop application where there is no macOS menu
/// bar: creates the QApplication when there is none, then runs the tray.
void run_tray(controller::ConnectorController& controller, const AppSettings& settings);

/// Asks the running tray, from any thread, to take the same quit path as the
/// menu's "Quit"; a tray that has not started yet quits as soon as it runs.
void request_quit();

}  // namespace norvane::desktop::tray
