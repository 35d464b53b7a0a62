#pragma once
// The platform operations that the menu-bar application and its status window
// need: a menu-bar item with a menu, a repeating timer, notifications, a modal
// prompt, the pasteboard, opening a URL, the application's main menu and
// delegate, and one window with plain controls. The AppKit adapter implements
// them; the decisions above them are plain C++.
//
// Every operation runs on the main thread. An operation may throw when the
// platform fails; the callers decide which failures are ignored.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/desktop/notification.h"

namespace norvane::desktop {

/// A rectangle in points; the origin is the bottom-left corner and y grows upwards.
struct Frame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

enum class FontWeight { REGULAR, BOLD };

/// A control's font; `size` 0 keeps the control's default font.
struct Font {
  double size = 0;
  FontWeight weight = FontWeight::REGULAR;
  friend bool operator==(const Font&, const Font&) = default;
};

/// LABEL: no bezel, no background, neither editable nor selectable.
/// FIELD: editable, selectable, single-line, plain text; its cell single-line and scrollable.
/// BUTTON: rounded bezel.
enum class ControlKind { LABEL, FIELD, BUTTON };

/// The action methods of the window's action target: "onButton:", "onButton2:", "onPaste:".
enum class TargetAction { BUTTON, BUTTON2, PASTE };

/// What a control is created with.
struct ControlSpec {
  ControlKind kind = ControlKind::LABEL;
  Frame frame;
  Font font;
  std::string placeholder;                // FIELD only
  std::string title;                      // BUTTON only
  std::string tool_tip;                   // BUTTON only; empty for none
  std::string key_equivalent;             // BUTTON only; "\r" is Return
  std::optional<TargetAction> action;     // BUTTON only; sent to the window's target
  friend bool operator==(const ControlSpec&, const ControlSpec&) = default;
};

/// The handlers behind the target's three action methods.
struct TargetHandlers {
  std::function<void()> on_button;
  std::function<void()> on_button2;
  std::function<void()> on_paste;
};

/// One titled, closable, miniaturisable window, released never on close, and
/// the controls of its content view, addressed by the order of their creation.
class NativeWindow {
 public:
  using Control = std::size_t;

  virtual ~NativeWindow() = default;

  /// Creates the action target, which the window keeps for its whole life.
  virtual void make_target(TargetHandlers handlers) = 0;
  /// Creates a control; a BUTTON with an action needs the target first.
  virtual Control create_control(const ControlSpec& wanted) = 0;
  /// Adds a created control to the content view, in call order.
  virtual void add_to_content_view(Control control) = 0;
  virtual void set_initial_first_responder(Control control) = 0;
  virtual void make_first_responder(Control control) = 0;

  /// A label's or field's string value, or a button's title.
  virtual void set_text(Control control, std::string_view text) = 0;
  virtual std::string text(Control control) = 0;
  virtual void set_hidden(Control control, bool hidden) = 0;
  virtual bool is_hidden(Control control) = 0;

  virtual void set_title(std::string_view title) = 0;
  /// Activates the application, ignoring other applications.
  virtual void activate_application() = 0;
  /// Makes the window key and orders it to the front.
  virtual void make_key_and_order_front() = 0;
  virtual void order_out() = 0;
  virtual bool is_visible() = 0;
};

/// The pasteboard types the application reads.
enum class PasteboardType { STRING, UTF8_PLAIN_TEXT };

/// Command is always part of a key equivalent; Shift is added where asked.
enum class KeyModifiers { COMMAND, COMMAND_SHIFT };

/// One row of a submenu: a separator, or a title with an action selector sent
/// to the first responder (no target) and its key equivalent.
struct MenuRow {
  std::string_view title;  // empty: a separator
  std::string_view selector;
  std::string_view key;
  KeyModifiers modifiers = KeyModifiers::COMMAND;
};

/// One entry of the application menu: a title with the callback that choosing
/// it runs and an optional key equivalent (with Command); an entry without a
/// callback is a separator.
struct ApplicationMenuEntry {
  std::string title;
  std::function<void()> on_choose;
  std::string key;
};

/// A modal prompt with one text field.
struct PromptRequest {
  std::string title;
  std::string message;
  std::string ok_button;
  std::string cancel_button;
  double field_width = 0;
  double field_height = 0;
  std::string default_text;
  friend bool operator==(const PromptRequest&, const PromptRequest&) = default;
};

struct PromptAnswer {
  bool accepted = false;  // the accepting button was pressed
  std::string text;
};

class MenuBarPlatform {
 public:
  using MenuEntry = std::size_t;

  virtual ~MenuBarPlatform() = default;

  // The menu-bar item and its application.

  /// Creates the application and its menu-bar item titled `name`, without an
  /// icon and without a built-in quit entry.
  virtual void create_application(std::string_view name) = 0;
  /// Appends an entry to the item's menu; without `on_choose` it cannot be chosen.
  virtual MenuEntry add_menu_entry(std::string_view title, std::function<void()> on_choose) = 0;
  virtual void add_menu_separator() = 0;
  virtual void set_menu_entry_title(MenuEntry entry, std::string_view title) = 0;
  /// Starts a timer that calls `on_fire` every `interval_seconds`.
  virtual void start_repeating_timer(double interval_seconds, std::function<void()> on_fire) = 0;
  virtual void post_notification(const Notification& notification) = 0;
  /// Runs the prompt and waits for its answer.
  virtual PromptAnswer run_prompt(const PromptRequest& request) = 0;
  /// Ends the event loop and the application.
  virtual void quit() = 0;
  /// Runs `on_terminate` before the application ends by any way: the menus'
  /// Quit, the Dock's Quit, a logout or a shutdown.
  virtual void set_terminate_handler(std::function<void()> on_terminate) = 0;
  /// Runs `work` on the main thread's loop soon; callable from any thread.
  virtual void run_on_main(std::function<void()> work) = 0;
  /// Runs the event loop until the application quits.
  virtual void run() = 0;

  // The shared application.

  /// Regular activation: a Dock icon, and windows that come to the front.
  virtual void set_regular_activation_policy() = 0;
  virtual bool has_delegate() = 0;
  /// Whether the delegate's class implements applicationShouldHandleReopen:hasVisibleWindows:.
  virtual bool delegate_handles_reopen() = 0;
  /// Adds that method to the delegate's class: it calls `on_reopen` and answers YES.
  virtual void add_reopen_method(std::function<void()> on_reopen) = 0;
  virtual bool has_main_menu() = 0;
  /// Makes a new, empty menu the main menu.
  virtual void set_empty_main_menu() = 0;
  virtual std::vector<std::string> main_menu_titles() = 0;
  /// Appends an item titled `title` whose submenu, of the same title, holds `rows`.
  virtual void append_main_menu_item(std::string_view title, std::span<const MenuRow> rows) = 0;
  /// Puts the application menu, titled `title` and holding `entries`, first in the main menu.
  virtual void insert_application_menu(std::string_view title, std::vector<ApplicationMenuEntry> entries) = 0;
  /// The pasteboard's string of `type`, or nothing.
  virtual std::optional<std::string> pasteboard_string(PasteboardType type) = 0;
  /// Opens `url` in the default browser.
  virtual void open_url(std::string_view url) = 0;

  // The window.

  /// Whether windows and their action target can be made at all.
  virtual bool can_build_windows() = 0;
  /// A window with `content` as its content rectangle, titled `title`, centred on the screen.
  virtual std::unique_ptr<NativeWindow> create_window(const Frame& content, std::string_view title) = 0;
};

}  // namespace norvane::desktop
