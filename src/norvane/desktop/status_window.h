#pragma once
// The pairing/status window: draws `window_view` of the state it was last
// refreshed with through a platform window, hands each button press to a
// callback as an action id with the field's code, and fills the pairing field
// from the clipboard.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "norvane/controller/connector_state.h"
#include "norvane/desktop/menubar_platform.h"

namespace norvane::desktop {

/// Receives (action id, normalised field text or empty text) once per press.
using WindowActionCallback = std::function<void(std::string_view action, std::string_view code)>;

class AppKitConnectorWindow {
 public:
  /// Builds the window and its controls and shows the onboarding view; throws
  /// when any step of the platform fails.
  AppKitConnectorWindow(MenuBarPlatform& platform, WindowActionCallback on_action);
  AppKitConnectorWindow(const AppKitConnectorWindow&) = delete;
  AppKitConnectorWindow& operator=(const AppKitConnectorWindow&) = delete;

  /// Brings the application and the window to the front; when the field is
  /// shown, pre-fills it from a code-shaped clipboard and focuses it.
  void show();
  /// Takes the window off the screen.
  void hide();
  /// Shows `window_view(state)`; typed text survives views that show the field.
  void refresh(controller::ConnectorState state);
  /// Empties the pairing field: its code was handed over.
  void clear_field();
  [[nodiscard]] bool is_visible();

 private:
  /// A press on the primary (0) or second (1) button of the view on screen.
  void fire(std::size_t which);
  /// The "Paste" button: any clipboard text, trimmed, replaces the field's text.
  void paste_from_clipboard();

  std::string clipboard_text();
  void prefill_from_clipboard_if_code();
  NativeWindow::Control label(const Frame& frame, double size, FontWeight weight);

  MenuBarPlatform& platform_;
  WindowActionCallback on_action_;
  controller::ConnectorState state_ = controller::ConnectorState::IDLE;
  std::unique_ptr<NativeWindow> win_;
  NativeWindow::Control headline_{};
  NativeWindow::Control body_{};
  NativeWindow::Control field_{};
  NativeWindow::Control paste_btn_{};
  NativeWindow::Control button_{};
  NativeWindow::Control button2_{};
  NativeWindow::Control foot_{};
};

/// The window, or nothing when the platform cannot make windows or building it fails.
std::unique_ptr<AppKitConnectorWindow> build_appkit_window(MenuBarPlatform& platform, WindowActionCallback on_action);

}  // namespace norvane::desktop
