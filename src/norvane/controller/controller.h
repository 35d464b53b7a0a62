#pragma once
// The one object through which a user interface runs the connector: it owns
// the single background worker that runs the session, holds the connector's
// state and logs lifecycle events by fixed name only.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "norvane/build_config.h"
#include "norvane/controller/connector_state.h"

namespace norvane::controller {

/// Receives whole log lines; called from several threads at once and must not throw.
using LogSink = std::function<void(std::string_view line)>;

/// How long `stop` waits for the worker by default.
inline constexpr std::chrono::duration<double> DEFAULT_STOP_TIMEOUT{6.0};

/// The worker thread's name.
inline constexpr std::string_view WORKER_THREAD_NAME = "norvane-connector-worker";

class ConnectorController {
 public:
  /// Starts nothing. Without a sink, log lines are discarded.
  explicit ConnectorController(std::string relay = DEFAULT_RELAY, LogSink log = {});
  /// Stops a worker still held (waiting at most `DEFAULT_STOP_TIMEOUT`, then letting it go).
  ~ConnectorController();
  ConnectorController(const ConnectorController&) = delete;
  ConnectorController& operator=(const ConnectorController&) = delete;

  /// Logs "[lifecycle] {timestamp} {event}" and applies the event's state change;
  /// names outside `LIFECYCLE_EVENTS` are dropped. Safe from any thread.
  void emit(std::string_view event);
  /// The current state.
  [[nodiscard]] ConnectorState status() const;
  /// The status line of the current state.
  [[nodiscard]] std::string_view status_label() const;
  /// True while the worker whose handle is held is alive.
  [[nodiscard]] bool is_running() const;
  /// Starts a worker that runs the session, pairing with `pairing_code` when it
  /// is not empty. False, and nothing changes, while any worker is alive,
  /// including one that an earlier `stop` let go.
  bool start(std::string pairing_code = {});
  /// Asks the worker to stop and waits for it at most `timeout`; a worker still
  /// alive then is let go and ends by itself. Sets `STOPPED` unless in `ERROR`,
  /// then logs "worker-stopped". Callable at any time, repeatedly.
  void stop(std::chrono::duration<double> timeout = DEFAULT_STOP_TIMEOUT);

 private:
  struct Shared;

  /// Sets the stop flag, waits at most `timeout` for `worker` and then joins or
  /// detaches it.
  void release_worker(std::thread worker, std::chrono::duration<double> timeout);

  // What a worker may touch: shared with it, so that a worker let go by `stop`
  // stays sound even after the controller is gone.
  std::shared_ptr<Shared> shared_;
  // The current worker's handle, or none; guarded by the shared lock.
  std::thread thread_;
};

}  // namespace norvane::controller
