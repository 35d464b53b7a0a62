#pragma once
// What the tray application decides, without a toolkit: its texts, the pair
// and quit actions, the start from the environment and the status poller. The
// Qt adapter in tray/ only draws the menu and the prompt and forwards clicks.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "norvane/controller/controller.h"
#include "norvane/desktop/pairing_outcome.h"
#include "norvane/relay/stop_flag.h"

namespace norvane::desktop {

/// The name under which the tray icon registers.
inline constexpr std::string_view TRAY_ID = "Norvane";
inline constexpr std::string_view MENU_PAIR = "Pair with Norvane\u2026";
inline constexpr std::string_view MENU_OPEN_SETUP = "Open Setup Page";
inline constexpr std::string_view MENU_OPEN_LOG = "Open Log File";
inline constexpr std::string_view MENU_QUIT = "Quit";
inline constexpr std::string_view PAIRING_PROMPT = "Enter the pairing code from the Norvane Connector Setup page:";
inline constexpr std::string_view PAIRING_CANCELLED_LINE =
    "[menubar] pairing cancelled or no dialog; set NORVANE_PAIRING_CODE and relaunch";

/// How often the poller looks at the status label.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{1500};
inline constexpr std::string_view POLL_THREAD_NAME = "norvane-tray-poll";

/// The pairing prompt's initial value for the clipboard's text: the trimmed
/// text when it looks like a pairing code (letter case kept), else empty.
[[nodiscard]] std::string prompt_prefill(std::optional<std::string_view> clipboard);

/// NORVANE_PAIRING_CODE with surrounding white space removed; empty when unset.
[[nodiscard]] std::string pairing_code_from_environment();

/// Starts the controller with NORVANE_PAIRING_CODE when that is not blank.
void start_from_environment(controller::ConnectorController& controller);

/// Emits "pairing-dialog-open", asks `prompt` for a code, and starts the
/// controller with the trimmed text; a cancelled or blank answer emits
/// "pairing-dialog-cancelled" and logs `PAIRING_CANCELLED_LINE` instead
/// (NOTHING). The caller tells the user of an ALREADY_RUNNING answer.
PairAttempt pair_with_prompt(controller::ConnectorController& controller,
                             const std::function<std::optional<std::string>()>& prompt);

/// The window's "pair" action: a blank field does nothing at all (NOTHING);
/// otherwise emits "pairing-dialog-open" and starts the controller with the
/// trimmed code.
PairAttempt pair_from_window(controller::ConnectorController& controller, std::string_view field_text);

/// Emits "app-shutdown", sets `poll_stop`, stops the controller (waiting at
/// most its default time-out), then calls `stop_loop`.
void quit_tray(controller::ConnectorController& controller, relay::StopFlag& poll_stop,
               const std::function<void()>& stop_loop);

/// A thread that looks at the status label every `interval` and calls
/// `on_change` when the label differs from the last one seen (always on its
/// first pass). Ends when `stop` is set; joined on destruction.
class StatusPoller {
 public:
  using LabelSource = std::function<std::string()>;
  using ChangeHandler = std::function<void(const std::string& label)>;

  StatusPoller(LabelSource label, ChangeHandler on_change, relay::StopFlag& stop,
               std::chrono::milliseconds interval = POLL_INTERVAL);
  ~StatusPoller();
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  /// Starts the thread, named `POLL_THREAD_NAME`.
  void start();

 private:
  void poll();

  LabelSource label_;
  ChangeHandler on_change_;
  relay::StopFlag& stop_;
  std::chrono::milliseconds interval_;
  std::thread thread_;
};

}  // namespace norvane::desktop
