/*
 * Turns pairing codes from the clipboard, the environment, a prompt or a window field into
 * controller starts, and runs the quit sequence and a label-polling thread. Each entry point
 * normalizes its text first and treats an empty result as no code. The prompt and window paths
 * emit "pairing-dialog-open" before handing the code to start_pairing.
 */
#include "norvane/desktop/tray_actions.h"

#include <cstdlib>

#include "norvane/controller/platform.h"
#include "norvane/desktop/app.h"
#include "norvane/process/environment.h"
#include "norvane/desktop/pairing_code.h"

namespace norvane::desktop {

std::string prompt_prefill(std::optional<std::string_view> clipboard) {
  // An absent clipboard, or one that does not look like a code, gives an empty prefill, so the
  // prompt opens blank.
  if (!clipboard || !looks_like_pairing_code(*clipboard)) return {};
  return normalize_pairing_code(*clipboard);
}

std::string pairing_code_from_environment() {
  return normalize_pairing_code(process::environment_variable("NORVANE_PAIRING_CODE").value_or(""));
}

void start_from_environment(controller::ConnectorController& controller) {
  if (auto code = pairing_code_from_environment(); !code.empty()) controller.start(std::move(code));
}

PairAttempt pair_with_prompt(controller::ConnectorController& controller,
                             const std::function<std::optional<std::string>()>& prompt) {
  controller.emit("pairing-dialog-open");
  std::optional<std::string> answer;
  try {
    answer = prompt();
  } catch (...) {
    // No dialog could be shown: the same as a cancellation.
  }
  // A missing answer and one that normalizes to empty both fall through to the cancel path below.
  const std::string code = answer ? normalize_pairing_code(*answer) : std::string{};
  // A worker already running keeps running; the caller says so.
  if (!code.empty()) return start_pairing(controller, code);
  controller.emit("pairing-dialog-cancelled");
  log(PAIRING_CANCELLED_LINE);
  return PairAttempt::NOTHING;
}

PairAttempt pair_from_window(controller::ConnectorController& controller, std::string_view field_text) {
  const std::string code = normalize_pairing_code(field_text);
  // Unlike pair_with_prompt, a blank field returns before any event, so nothing is emitted.
  if (code.empty()) return PairAttempt::NOTHING;
  controller.emit("pairing-dialog-open");
  return start_pairing(controller, code);
}

void quit_tray(controller::ConnectorController& controller, relay::StopFlag& poll_stop,
               const std::function<void()>& stop_loop) {
  controller.emit("app-shutdown");
  // The poll flag is set before controller.stop, which may wait, so stop_loop always runs with the
  // flag already set.
  poll_stop.set();
  controller.stop();
  stop_loop();
}

StatusPoller::StatusPoller(LabelSource label, ChangeHandler on_change, relay::StopFlag& stop,
                           std::chrono::milliseconds interval)
    : label_(std::move(label)), on_change_(std::move(on_change)), stop_(stop), interval_(interval) {}

StatusPoller::~StatusPoller() {
  // Only a started thread is joinable; setting the stop flag first wakes wait_for, so the join
  // does not wait out the interval.
  if (thread_.joinable()) {
    stop_.set();
    thread_.join();
  }
}

void StatusPoller::start() {
  thread_ = std::thread([this] {
    controller::set_current_thread_name(POLL_THREAD_NAME);
    poll();
  });
}

void StatusPoller::poll() {
  // Starts empty, so the first label never compares equal and is always reported; each pass waits
  // one interval before reading.
  std::optional<std::string> last;
  while (!stop_.wait_for(interval_)) {
    std::string label = label_();
    if (label == last) continue;
    last = label;
    try {
      on_change_(label);
    } catch (...) {
      // A refused rebuild request is tried again at the next change.
    }
  }
}

}  // namespace norvane::desktop
