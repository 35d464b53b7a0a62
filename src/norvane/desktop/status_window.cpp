/*
 * Builds the pairing/status window out of platform controls at fixed frames, then redraws it from
 * `window_view` of whatever state `refresh` last received. Button presses reach `fire` through the
 * target made in the constructor, which looks the pressed slot up in the view of the stored
 * `state_` and passes its action id with the normalised field text to `on_action_`. The paste
 * button and `show` both read the clipboard through `clipboard_text`, which falls back from one
 * pasteboard type to another; only `show` requires the text to look like a pairing code. Every
 * control must exist before `refresh` writes to it, so the constructor calls it last.
 */
#include "norvane/desktop/status_window.h"

#include <utility>

#include "norvane/desktop/pairing_code.h"
#include "norvane/desktop/window_view.h"

namespace norvane::desktop {

namespace {

using controller::ConnectorState;

constexpr Frame CONTENT_RECT{0, 0, 420, 260};
constexpr Frame HEADLINE_FRAME{24, 210, 372, 24};
constexpr Frame BODY_FRAME{24, 120, 372, 84};
constexpr Frame FIELD_FRAME{24, 84, 210, 24};
constexpr Frame PASTE_FRAME{240, 82, 64, 28};
// BUTTON2_FRAME spans x 220 to 304 and so overlaps PASTE_FRAME (x 240 to 304); in the views the
// tests exercise, the field and a second button never show together.
constexpr Frame BUTTON_FRAME{312, 82, 84, 28};
constexpr Frame BUTTON2_FRAME{220, 82, 84, 28};
constexpr Frame FOOT_FRAME{24, 24, 372, 40};

// Only frame and action are set here; the primary and second buttons get their titles per view in
// `refresh`.
ControlSpec button_spec(const Frame& frame, TargetAction action) {
  ControlSpec wanted;
  wanted.kind = ControlKind::BUTTON;
  wanted.frame = frame;
  wanted.action = action;
  return wanted;
}

}  // namespace

AppKitConnectorWindow::AppKitConnectorWindow(MenuBarPlatform& platform, WindowActionCallback on_action)
    : platform_(platform), on_action_(std::move(on_action)) {
  // The IDLE view is read here only for the title and the placeholder; every other text comes from
  // the closing `refresh`.
  const WindowView initial = window_view(ConnectorState::IDLE);
  win_ = platform_.create_window(CONTENT_RECT, initial.title);

  headline_ = label(HEADLINE_FRAME, 17, FontWeight::BOLD);
  body_ = label(BODY_FRAME, 13, FontWeight::REGULAR);

  ControlSpec field;
  field.kind = ControlKind::FIELD;
  field.frame = FIELD_FRAME;
  field.placeholder = initial.field_placeholder;
  field_ = win_->create_control(field);
  win_->set_initial_first_responder(field_);

  // The target calls back into this object, which owns the native window that holds the target.
  win_->make_target({
      .on_button = [this] { fire(0); },
      .on_button2 = [this] { fire(1); },
      .on_paste = [this] { paste_from_clipboard(); },
  });

  ControlSpec paste = button_spec(PASTE_FRAME, TargetAction::PASTE);
  paste.title = "Paste";
  paste.tool_tip = "Paste the pairing code from the clipboard";
  paste_btn_ = win_->create_control(paste);

  ControlSpec primary = button_spec(BUTTON_FRAME, TargetAction::BUTTON);
  primary.key_equivalent = "\r";  // Return presses the primary button in every view
  button_ = win_->create_control(primary);

  button2_ = win_->create_control(button_spec(BUTTON2_FRAME, TargetAction::BUTTON2));

  foot_ = label(FOOT_FRAME, 11, FontWeight::REGULAR);

  // Content-view order is creation order: headline, body, field, paste, primary, second, footnote;
  // the tests index `content_view` by these positions, with 2 as the field.
  for (const auto control : {headline_, body_, field_, paste_btn_, button_, button2_, foot_}) {
    win_->add_to_content_view(control);
  }
  // This also stores IDLE in `state_`, so a press before any outside refresh acts on the
  // onboarding view.
  refresh(ConnectorState::IDLE);
}

NativeWindow::Control AppKitConnectorWindow::label(const Frame& frame, double size, FontWeight weight) {
  ControlSpec wanted;
  wanted.kind = ControlKind::LABEL;
  wanted.frame = frame;
  wanted.font = {size, weight};
  return win_->create_control(wanted);
}

void AppKitConnectorWindow::show() {
  win_->activate_application();
  win_->make_key_and_order_front();
  // In a view without the field, `show` neither reads the clipboard nor moves focus.
  if (win_->is_hidden(field_)) return;
  try {
    prefill_from_clipboard_if_code();
  } catch (...) {
    // A clipboard that cannot be read leaves the field as it is.
  }
  // Focus is given even when the prefill threw, so a failed read still leaves the field ready for
  // typing.
  win_->make_first_responder(field_);
}

void AppKitConnectorWindow::hide() { win_->order_out(); }

bool AppKitConnectorWindow::is_visible() { return win_->is_visible(); }

void AppKitConnectorWindow::refresh(ConnectorState state) {
  state_ = state;
  const WindowView view = window_view(state);
  win_->set_text(headline_, view.headline);
  win_->set_text(body_, view.body);
  win_->set_text(foot_, view.footnote);

  const bool show_field = view.show_code_field;
  win_->set_hidden(field_, !show_field);
  win_->set_hidden(paste_btn_, !show_field);
  // What the user typed stays while the field is shown; a view without it starts the next one empty.
  if (!show_field) win_->set_text(field_, "");

  // The primary hides when the view has no buttons, the second when it has fewer than two; labels
  // are written only to buttons that will show.
  win_->set_hidden(button_, view.buttons.empty());
  win_->set_hidden(button2_, view.buttons.size() < 2);
  if (!view.buttons.empty()) win_->set_text(button_, view.buttons[0].label);
  if (view.buttons.size() >= 2) win_->set_text(button2_, view.buttons[1].label);
  win_->set_title(view.title);
}

void AppKitConnectorWindow::clear_field() { win_->set_text(field_, ""); }

void AppKitConnectorWindow::fire(std::size_t which) {
  // The view whose buttons are on screen, never a fresher state.
  const WindowView view = window_view(state_);
  // A slot the view does not fill, such as the second button in the onboarding view, is dropped
  // without a callback.
  if (which >= view.buttons.size()) return;
  const std::string action = view.buttons[which].action;
  // When the view hides the field, the code is empty even if text was typed there.
  const std::string code = view.show_code_field ? normalize_pairing_code(win_->text(field_)) : std::string();
  on_action_(action, code);
}

std::string AppKitConnectorWindow::clipboard_text() {
  // An absent STRING value falls back to UTF8_PLAIN_TEXT, but a present empty one does not; only
  // the fallback's exception is caught here.
  std::optional<std::string> text = platform_.pasteboard_string(PasteboardType::STRING);
  if (!text) {
    try {
      text = platform_.pasteboard_string(PasteboardType::UTF8_PLAIN_TEXT);
    } catch (...) {
      text.reset();
    }
  }
  return text.value_or(std::string());
}

void AppKitConnectorWindow::paste_from_clipboard() {
  const std::string text = clipboard_text();
  // Empty clipboard text leaves field and focus untouched, while blank-only text still replaces
  // the field with its normalised empty form.
  if (text.empty()) return;
  win_->set_text(field_, normalize_pairing_code(text));
  win_->make_first_responder(field_);
}

void AppKitConnectorWindow::prefill_from_clipboard_if_code() {
  // A field that holds anything is never overwritten.
  if (win_->is_hidden(field_) || !normalize_pairing_code(win_->text(field_)).empty()) return;
  const std::string text = clipboard_text();
  if (looks_like_pairing_code(text)) win_->set_text(field_, normalize_pairing_code(text));
}

std::unique_ptr<AppKitConnectorWindow> build_appkit_window(MenuBarPlatform& platform, WindowActionCallback on_action) {
  try {
    // The catch also turns a throwing constructor into nullptr.
    if (!platform.can_build_windows()) return nullptr;
    return std::make_unique<AppKitConnectorWindow>(platform, std::move(on_action));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace norvane::desktop
