#pragma once
// The tray application: a system-tray icon whose image and hover text show
// the connector's state, and whose menu shows the status and offers pairing,
// the setup page, the log file and quitting. Where the desktop has no tray
// host it shows the status window instead, and it follows a host that
// appears or goes away later without touching the worker. It only draws and
// forwards: every decision is in tray_actions.h, status_glance.h,
// pairing_outcome.h and presence.h.
#include <QEventLoop>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvane/controller/controller.h"
#include "norvane/desktop/application.h"
#include "norvane/desktop/pairing_outcome.h"
#include "norvane/desktop/presence.h"
#include "norvane/desktop/status_glance.h"
#include "norvane/desktop/tray_actions.h"
#include "norvane/desktop/tray_front_end.h"

namespace norvane::desktop::tray {

class StatusWindow;

class NorvaneConnectorTray : public QObject {
  Q_OBJECT

 public:
  /// How often the tray looks at the state and the tray host.
  static constexpr int TICK_MILLISECONDS = 1000;

  /// Builds the images, the menu, the icon and the window; shows and starts
  /// nothing. A QApplication must exist.
  NorvaneConnectorTray(controller::ConnectorController& controller, AppSettings settings);
  ~NorvaneConnectorTray() override;

  /// Starts the controller with NORVANE_PAIRING_CODE when set, starts the
  /// poller, emits "menu-loop-started", shows the icon (or the window),
  /// listens for second launches on `raise`, and runs the event loop until
  /// `quit`.
  void run(Presence presence = Presence::AUTOMATIC, RaiseRequests* raise = nullptr);

  /// "Pair with Norvane…": the prompt, then the controller.
  void pair();
  /// "Quit": "app-shutdown", the poller told to end, the controller stopped,
  /// then the loop ended.
  void quit();
  /// A second launch asked this instance forward.
  void raise();

  /// The modal prompt pre-filled from the clipboard; nothing when cancelled.
  std::optional<std::string> prompt_pairing_code();

  /// Sets the status line to the controller's current label.
  void rebuild_menu();
  /// The timer's work: follows the tray host, shows the state on the icon
  /// and tells a pairing's outcome.
  void tick();

  /// Replaces the question whether the desktop has a tray host (a test's
  /// stand-in for a host that comes and goes).
  void set_tray_probe(std::function<bool()> probe) { tray_available_ = std::move(probe); }

  QMenu* menu() { return menu_.get(); }
  QSystemTrayIcon& icon() { return icon_; }
  StatusWindow& window() { return *window_; }
  /// The face shown now: TRAY_ICON or WINDOW (AUTOMATIC before `run`).
  [[nodiscard]] Presence shown() const { return shown_; }
  /// Every notice posted so far, in order.
  [[nodiscard]] const std::vector<Notification>& notices() const { return notices_; }
  /// The image drawn for each of the three states.
  [[nodiscard]] const QImage& status_image(StatusIcon icon) const;
  /// The image the icon shows now.
  [[nodiscard]] std::optional<StatusIcon> icon_state() const { return icon_state_; }

  /// The branding image: the asset when it loads, else `fallback_image()`.
  static QImage tray_image();
  /// A 64 × 64 transparent image with a #0D6EFD disc and a white "C".
  static QImage fallback_image();
  /// `base` at 64 × 64 with the state's look: greyed or not, and its badge.
  static QImage badged_image(const QImage& base, StatusIcon icon);

 private:
  void build_menu();
  void show_face(Presence face);
  void on_window_action(std::string_view action, const std::string& field_text);
  void after_pairing(PairAttempt attempt);
  void notify(const Notification& notice);

  controller::ConnectorController& controller_;
  AppSettings settings_;
  relay::StopFlag poll_stop_;
  std::unique_ptr<QMenu> menu_;
  QAction* status_ = nullptr;
  QSystemTrayIcon icon_;
  std::vector<QImage> images_;  // by StatusIcon
  std::optional<StatusIcon> icon_state_;
  std::unique_ptr<StatusWindow> window_;
  std::unique_ptr<StatusPoller> poller_;
  QTimer tick_timer_;
  std::function<bool()> tray_available_;
  Presence chosen_ = Presence::AUTOMATIC;
  Presence shown_ = Presence::AUTOMATIC;
  PairingOutcomeWatcher outcome_;
  std::vector<Notification> notices_;
  RaiseRequests* raise_ = nullptr;
  QEventLoop loop_;
  bool quitting_ = false;
};

}  // namespace norvane::desktop::tray
