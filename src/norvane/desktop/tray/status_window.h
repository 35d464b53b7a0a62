#pragma once
// The status window for desktops without a system tray: it draws
// `window_view` of the controller's state once a second and forwards its
// buttons as action ids. Closing it quits the application.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "norvane/controller/controller.h"
#include "norvane/desktop/application.h"
#include "norvane/desktop/window_view.h"

namespace norvane::desktop::tray {

class StatusWindow : public QWidget {
  Q_OBJECT

 public:
  StatusWindow(controller::ConnectorController& controller, AppSettings settings, std::function<void()> on_close);

  /// Draws the current state, shows the window and refreshes it every second.
  void start();
  /// Stops refreshing and hides the window without quitting.
  void stop();
  /// Draws the view of the controller's current state when it changed.
  void refresh();
  /// Acts on an action id as a button press would, with the field's text.
  void act(std::string_view action);

  /// What is drawn now.
  [[nodiscard]] const WindowView& view() const { return view_; }
  QLineEdit& code_field() { return *code_; }
  [[nodiscard]] std::vector<QPushButton*> buttons() const { return buttons_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void render(const WindowView& view);

  controller::ConnectorController& controller_;
  AppSettings settings_;
  std::function<void()> on_close_;
  std::optional<WindowView> drawn_;
  WindowView view_;
  QLabel* headline_ = nullptr;
  QLabel* body_ = nullptr;
  QWidget* field_row_ = nullptr;
  QLineEdit* code_ = nullptr;
  QWidget* button_row_ = nullptr;
  std::vector<QPushButton*> buttons_;
  QLabel* footnote_ = nullptr;
  QTimer timer_;
  bool closing_by_program_ = false;
};

}  // namespace norvane::desktop::tray
