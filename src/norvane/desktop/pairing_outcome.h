#pragma once
// What the user is told after handing over a pairing code: that a worker
// already runs (so the code changed nothing), and, once the attempt is
// decided, whether the bridge came up or the code was refused and what to do
// next. The front ends post these notices; the texts and the moment are
// decided here.
#include <optional>
#include <string>
#include <string_view>

#include "norvane/controller/controller.h"
#include "norvane/desktop/notification.h"

namespace norvane::desktop {

/// What handing a code to the controller did.
enum class PairAttempt {
  NOTHING,          ///< the code was blank; nothing was started
  STARTED,          ///< a worker now pairs with the code
  ALREADY_RUNNING,  ///< a worker was running already and keeps running; the code was not used
};

/// The notice for a code given while a worker runs: "Already running".
[[nodiscard]] Notification already_running_notice();
/// The notice for a pairing that brought the bridge up.
[[nodiscard]] Notification paired_notice();
/// The notice for a code that the relay refused (or that had expired).
[[nodiscard]] Notification refused_notice();
/// The notice for a pairing that failed for another reason (the relay out of reach).
[[nodiscard]] Notification pairing_failed_notice();

/// Hands `code` to the controller: STARTED, or ALREADY_RUNNING when its
/// worker runs. A blank code is NOTHING.
PairAttempt start_pairing(controller::ConnectorController& controller, std::string_view code);

/// Follows one pairing from the user's code to its outcome, polled by the
/// front end's timer. Polling needs no event from the worker: an attempt is
/// decided when the state is connected, or when the worker has ended.
class PairingOutcomeWatcher {
 public:
  /// A code from the user started a worker: the next decided outcome is told.
  void expect() { expecting_ = true; }
  [[nodiscard]] bool expecting() const { return expecting_; }

  /// The notice to post now, once per `expect`: `paired_notice` when `state`
  /// is connected; when the worker has ended, `pairing_failed_notice` in the
  /// error state, nothing when the user stopped it, else `refused_notice`.
  std::optional<Notification> observe(controller::ConnectorState state, bool worker_running);

 private:
  bool expecting_ = false;
};

}  // namespace norvane::desktop
