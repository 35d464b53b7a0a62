/*
 * Builds the notices a user sees about a pairing attempt, hands a trimmed code to the controller,
 * and decides from polled state when an armed attempt has finished. start_pairing tells whether a
 * worker was started. expect arms a PairingOutcomeWatcher, and each later poll goes through
 * observe, which returns at most one notice per expect and then disarms itself.
 */
#include "norvane/desktop/pairing_outcome.h"

#include "norvane/desktop/app.h"
#include "norvane/desktop/pairing_code.h"

namespace norvane::desktop {

using controller::ConnectorState;

Notification already_running_notice() {
  return {std::string(APP_NAME), "Already running", "The connector is already paired/active."};
}

Notification paired_notice() {
  return {std::string(APP_NAME), "Connected", "Paired with Norvane. The connector keeps the bridge up in the background."};
}

Notification refused_notice() {
  return {std::string(APP_NAME), "Pairing code not accepted",
          "The code was refused or has expired. Copy a fresh pairing code from the Connector Setup page and pair again."};
}

Notification pairing_failed_notice() {
  return {std::string(APP_NAME), "Pairing failed",
          "Norvane could not be reached. Check the network connection, then pair again with a fresh pairing code from the "
          "Connector Setup page."};
}

PairAttempt start_pairing(controller::ConnectorController& controller, std::string_view code) {
  std::string trimmed = normalize_pairing_code(code);
  // A code made only of white space trims to empty and never reaches the controller.
  if (trimmed.empty()) return PairAttempt::NOTHING;
  // A false from start means a worker was already running; the code is not used.
  return controller.start(std::move(trimmed)) ? PairAttempt::STARTED : PairAttempt::ALREADY_RUNNING;
}

std::optional<Notification> PairingOutcomeWatcher::observe(ConnectorState state, bool worker_running) {
  if (!expecting_) return std::nullopt;
  // CONNECTED decides the attempt even while the worker still runs; clearing expecting_ makes
  // every later poll return nothing.
  if (state == ConnectorState::CONNECTED) {
    expecting_ = false;
    return paired_notice();
  }
  // While the worker runs, any other state is still undecided, including a DISCONNECTED left
  // behind by an earlier refusal.
  if (worker_running) return std::nullopt;
  expecting_ = false;
  switch (state) {
    case ConnectorState::STOPPED:
      return std::nullopt;  // the user ended it
    case ConnectorState::ERROR:
      return pairing_failed_notice();
    // Any other final state, such as DISCONNECTED once the worker has ended, is read as the relay
    // refusing the code.
    default:
      return refused_notice();
  }
}

}  // namespace norvane::desktop
