/*
 * Ties the controller to a `MenuBarPlatform` as a menu-bar application. The constructor builds the
 * status entry and menu, tries the activation policy, reopen handler and Edit menu, builds the
 * window and starts a repeating timer, then may start pairing from NORVANE_PAIRING_CODE. From then
 * on `tick` polls the controller once per interval to update the status title, the window and the
 * pairing-outcome notification, while menu entries, window actions and raise requests reach the
 * controller through `start_with`. `run_gui` owns the application while the event loop runs and
 * sends raise requests to the main thread.
 */
#include "norvane/desktop/menubar_app.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "norvane/desktop/app.h"
#include "norvane/desktop/pairing_code.h"
#include "norvane/process/environment.h"
#include "norvane/desktop/presence.h"
#include "norvane/desktop/window_view.h"

namespace norvane::desktop {

namespace {

constexpr std::string_view NO_WINDOW_MESSAGE = "Use 'Pair with Norvane\u2026' in the menu bar.";
constexpr std::string_view PROMPT_MESSAGE = "Enter the pairing code from the Norvane Connector Setup page:";

}  // namespace

NorvaneConnectorApp::NorvaneConnectorApp(controller::ConnectorController& controller, MenuBarPlatform& platform)
    : controller_(controller), platform_(platform) {
  platform_.create_application("Norvane");
  // The system's termination goes through the same once-only steps as "Quit".
  platform_.set_terminate_handler([this] { terminating(); });

  // Kept so that each tick can retitle the entry; it has no action.
  status_item_ = platform_.add_menu_entry(controller_.status_label(), {});
  platform_.add_menu_separator();
  platform_.add_menu_entry("Show Norvane Connector", [this] { show_window(); });
  platform_.add_menu_entry("Pair with Norvane\u2026", [this] { pair(); });
  platform_.add_menu_entry("Open Setup Page", [this] { open_setup(); });
  platform_.add_menu_entry("Open Log File", [this] { open_log(); });
  platform_.add_menu_separator();
  platform_.add_menu_entry("Quit", [this] { quit_app(); });

  // The first failure skips the rest of this block only; the tick retries the Edit menu.
  try {
    platform_.set_regular_activation_policy();
    install_reopen_handler();
    install_edit_menu();
  } catch (...) {
  }

  // The builder may give no window; every later use checks `window_`.
  window_ = build_appkit_window(platform_, [this](std::string_view action, std::string_view code) {
    on_window_action(action, code);
  });
  if (window_) window_->show();
  // Seeding with the current state means the first tick sees no change and does not pop the window
  // up on its own.
  last_state_ = controller_.status();

  // Started only after `window_` and `last_state_` are set, since the tick reads both.
  platform_.start_repeating_timer(TICK_INTERVAL_SECONDS, [this] { tick(); });

  // An unset variable and an empty one are alike; a value that normalises to empty starts nothing.
  std::string code = normalize_pairing_code(process::environment_variable("NORVANE_PAIRING_CODE").value_or(""));
  // Whatever `start` answers, a launch code posts no notification.
  if (!code.empty()) controller_.start(std::move(code));
}

void NorvaneConnectorApp::tick() {
  // Set only here, so the first tick calls `install_edit_menu` again even after the constructor
  // succeeded; that call then returns at the "Edit" check.
  if (!edit_menu_ready_) {
    try {
      install_edit_menu();
      edit_menu_ready_ = true;
    } catch (...) {
      // Tried again at the next tick.
    }
  }
  const auto state = controller_.status();
  platform_.set_menu_entry_title(status_item_, controller_.status_label());
  // Example: two ticks that both read the same state give no change, so a closed window stays
  // closed.
  const bool changed = state != last_state_;
  last_state_ = state;
  if (window_) {
    window_->refresh(state);
    // Only a change of state brings the window back: one the user closed or
    // minimised stays so while nothing changes, instead of taking the focus
    // at every tick.
    if (changed && should_show_on_state(state) && !user_hid_window_ && !window_->is_visible()) window_->show();
  }
  // `observe` answers a notice only when the watched pairing has an outcome to report.
  if (auto notice = outcome_.observe(state, controller_.is_running())) platform_.post_notification(*notice);
}

void NorvaneConnectorApp::on_window_action(std::string_view action, std::string_view code) {
  if (action == ACTION_PAIR) {
    std::string normalized = normalize_pairing_code(code);
    // An empty code emits nothing and leaves the field as it was.
    if (normalized.empty()) return;
    controller_.emit("pairing-dialog-open");
    // A code handed to a worker is used up, whatever the relay answers: the
    // field is cleared, so that a refused code is not offered again.
    if (start_with(std::move(normalized)) == PairAttempt::STARTED && window_) window_->clear_field();
  } else if (action == ACTION_OPEN_NORVANE) {
    platform_.open_url(NORVANE_URL);
  } else if (action == ACTION_HIDE) {
    // Cleared again only by `show_window`, so the window returns by itself only after the user has
    // asked for it.
    user_hid_window_ = true;
    if (window_) window_->hide();
  }
}

void NorvaneConnectorApp::show_window() {
  user_hid_window_ = false;
  if (window_) {
    window_->show();
  } else {
    // Without a window, the user is pointed to the menu instead.
    platform_.post_notification({std::string(APP_NAME), std::string(APP_NAME), std::string(NO_WINDOW_MESSAGE)});
  }
}

void NorvaneConnectorApp::pair() {
  controller_.emit("pairing-dialog-open");
  const PromptAnswer answer = platform_.run_prompt({
      .title = std::string(APP_NAME),
      .message = std::string(PROMPT_MESSAGE),
      .ok_button = "Pair",
      .cancel_button = "Cancel",
      .field_width = 240,
      .field_height = 24,
      .default_text = clipboard_pairing_code(),
  });
  std::string code = normalize_pairing_code(answer.text);
  // A cancelled prompt and an accepted empty code both count as cancelled.
  if (answer.accepted && !code.empty()) {
    start_with(std::move(code));
  } else {
    controller_.emit("pairing-dialog-cancelled");
  }
}

void NorvaneConnectorApp::open_setup() { platform_.open_url(SETUP_URL); }

void NorvaneConnectorApp::open_log() { open_log_file(); }

void NorvaneConnectorApp::quit_app() {
  // The shutdown steps run before the loop is told to end; the system's later terminate callback
  // then finds `quitting_` set and does nothing.
  terminating();
  platform_.quit();
}

void NorvaneConnectorApp::terminating() {
  if (quitting_) return;
  quitting_ = true;
  // The event comes before the stop, so the log reads "app-shutdown" then "worker-stopped".
  controller_.emit("app-shutdown");
  controller_.stop();
}

void NorvaneConnectorApp::raise() {
  // The menu-bar item cannot be opened for the user; the window comes forward
  // (or, without one, the notice that points to the menu).
  const SecondLaunchResponse response = respond_to_second_launch(Presence::WINDOW);
  if (response.raise_window) show_window();
  if (response.notice) platform_.post_notification(*response.notice);
}

PairAttempt NorvaneConnectorApp::start_with(std::string code) {
  const PairAttempt attempt = start_pairing(controller_, code);
  switch (attempt) {
    case PairAttempt::STARTED:
      // Arms the watcher so that a later tick's `observe` reports how this pairing ended.
      outcome_.expect();
      break;
    case PairAttempt::ALREADY_RUNNING:
      // A running worker is left alone; the user learns why nothing changed.
      platform_.post_notification(already_running_notice());
      break;
    case PairAttempt::NOTHING:
      break;
  }
  return attempt;
}

void NorvaneConnectorApp::install_edit_menu() {
  if (!platform_.has_main_menu()) {
    platform_.set_empty_main_menu();
    // Remembered so that a retry from the tick still adds the application menu to a main menu made
    // here.
    created_main_menu_ = true;
  }
  auto titles = platform_.main_menu_titles();
  const auto has = [&titles](std::string_view title) {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
  };
  // A main menu that came from elsewhere keeps its own application menu.
  if (created_main_menu_ && !has(APP_NAME)) {
    platform_.insert_application_menu(APP_NAME, {
                                                    {"Show Norvane Connector", [this] { show_window(); }, ""},
                                                    {"Pair with Norvane\u2026", [this] { pair(); }, ""},
                                                    {"Open Setup Page", [this] { open_setup(); }, ""},
                                                    {"Open Log File", [this] { open_log(); }, ""},
                                                    {"", {}, ""},
                                                    {"Quit Norvane Connector", [this] { quit_app(); }, "q"},
                                                });
  }
  if (has("Edit")) return;
  platform_.append_main_menu_item("Edit", EDIT_MENU);
}

void NorvaneConnectorApp::install_reopen_handler() {
  // The Dock click is left to a delegate that already answers it.
  if (!platform_.has_delegate() || platform_.delegate_handles_reopen()) return;
  platform_.add_reopen_method([this] {
    try {
      show_window();
    } catch (...) {
      // The Dock click is answered in any case.
    }
  });
}

std::string NorvaneConnectorApp::clipboard_pairing_code() {
  try {
    const auto text = platform_.pasteboard_string(PasteboardType::STRING);
    // Only text shaped like a code is offered, normalised; anything else gives an empty default.
    if (text && looks_like_pairing_code(*text)) return normalize_pairing_code(*text);
  } catch (...) {
    // An unreadable clipboard offers nothing.
  }
  return {};
}

void run_gui(controller::ConnectorController& controller, MenuBarPlatform& platform, RaiseRequests& raise) {
  NorvaneConnectorApp app(controller, platform);
  // The handler runs on the raise channel's thread and hops to the main thread; it holds `app` by
  // reference, so it is cleared on both exits before `app` is destroyed.
  raise.set_handler([&platform, &app] { platform.run_on_main([&app] { app.raise(); }); });
  controller.emit("menu-loop-started");
  try {
    platform.run();
  } catch (...) {
    // Cleared before rethrowing, since unwinding destroys `app`.
    raise.set_handler({});
    throw;
  }
  raise.set_handler({});
}

}  // namespace norvane::desktop
