#pragma once
// The status window for desktops without a system tray, where it is the
// application's only face: it draws the standalone `window_view` of the
// controller's state once a second, sized to its content, and forwards every
// button (and Return in the code field) as an action id. Closing it only
// hides it: the connector keeps running and a second launch brings it back.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/controller/controller.h"
#include "norvane/desktop/notification.h"
#include "norvane/desktop/window_view.h"

namespace norvane::desktop::tray {

class StatusWindow : public QWidget {
  Q_OBJECT

 public:
  /// Receives (action id, the field's text when the view shows the field, else empty) once per press.
  using ActionHandler = std::function<void(std::string_view action, const std::string& field_text)>;

  /// The window's fixed width; its height follows its content.
  static constexpr int WIDTH = 460;

  StatusWindow(controller::ConnectorController& controller, ActionHandler on_action);

  /// Draws the current state, shows the window and refreshes it every second.
  void start();
  /// Stops refreshing and hides the window.
  void stop();
  /// Shows the window again, restored from the task bar, raised and focused.
  void bring_back();
  /// Draws the view of the controller's current state when it changed.
  void refresh();
  /// Forwards a press of the button with `action`, with the field's text.
  void act(std::string_view action);
  /// Empties the code field: its code was handed over.
  void clear_field();
  /// Shows `notice` under the body until the next one.
  void show_notice(const Notification& notice);

  /// What is drawn now.
  [[nodiscard]] const WindowView& view() const { return view_; }
  QLineEdit& code_field() { return *code_; }
  /// The view's buttons, first to last.
  [[nodiscard]] std::vector<QPushButton*> buttons() const { return buttons_; }
  /// The menu's actions the window carries, first to last.
  [[nodiscard]] std::vector<QPushButton*> menu_buttons() const { return menu_buttons_; }
  /// Every text label, for a check that each fits.
  [[nodiscard]] std::vector<QLabel*> labels() const { return {headline_, body_, notice_, footnote_}; }
  [[nodiscard]] const QLabel& notice() const { return *notice_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void render(const WindowView& view);
  /// Rows of buttons, rebuilt for each view.
  std::vector<QPushButton*> fill_row(QWidget* row, const std::vector<WindowButton>& entries, bool flat);
  /// The window's height for `WIDTH`, its labels wrapped.
  void fit_to_content();

  controller::ConnectorController& controller_;
  ActionHandler on_action_;
  std::optional<WindowView> drawn_;
  WindowView view_;
  QLabel* headline_ = nullptr;
  QLabel* body_ = nullptr;
  QLabel* notice_ = nullptr;
  QWidget* field_row_ = nullptr;
  QLineEdit* code_ = nullptr;
  QWidget* button_row_ = nullptr;
  std::vector<QPushButton*> buttons_;
  QLabel* footnote_ = nullptr;
  QWidget* menu_row_ = nullptr;
  std::vector<QPushButton*> menu_buttons_;
  QTimer timer_;
};

}  // namespace norvane::desktop::tray
