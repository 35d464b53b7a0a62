#include "norvane/controller/controller.h"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <utility>

#include "norvane/controller/platform.h"
#include "norvane/relay/session.h"
#include "norvane/relay/stop_flag.h"

namespace norvane::controller {

struct ConnectorController::Shared {
  Shared(std::string relay_url, LogSink sink) : relay(std::move(relay_url)), log(std::move(sink)) {}

  /// Who reports an event: the front end, or the worker (whose events stop
  /// changing the state once `stop` has let it go).
  enum class Source { Caller, Worker };
  void emit(std::string_view event, Source source = Source::Caller);
  /// The worker body: runs the session until it ends, then takes the last step.
  void run(std::string pairing_code);

  const std::string relay;
  const LogSink log;
  mutable std::mutex lock;
  relay::StopFlag stop;  // lent to the session runner; cleared only by `start`
  // Guarded by `lock`:
  ConnectorState state = ConnectorState::IDLE;
  bool worker_alive = false;  // a worker was started and has not taken its last step
  bool worker_let_go = false;  // `stop` stopped waiting for the alive worker
  std::condition_variable worker_ended;
};

void ConnectorController::Shared::emit(std::string_view event, Source source) {
  if (!is_lifecycle_event(event)) return;
  // Only the fixed name reaches the log, never anything else a caller holds.
  std::string line = "[lifecycle] ";
  line += local_timestamp(std::time(nullptr));
  line += ' ';
  line += event;
  if (log) log(line);
  if (const auto next = state_after(event)) {
    std::lock_guard guard(lock);
    if (source == Source::Worker && worker_let_go) return;  // nothing it reports will happen any more
    state = *next;
  }
}

void ConnectorController::Shared::run(std::string pairing_code) {
  set_current_thread_name(WORKER_THREAD_NAME);
  emit("worker-started", Source::Worker);
  bool failed = false;
  try {
    relay::ConnectorOptions options;
    options.relay = relay;
    if (!pairing_code.empty()) options.pairing_code = std::move(pairing_code);
    options.stop_event = &stop;
    options.on_event = [this](std::string_view event) { emit(event, Source::Worker); };
    relay::run_connector(options);
  } catch (...) {
    // Whatever escaped the session is reported by name only and goes no further.
    failed = true;
  }
  if (failed) emit("worker-error", Source::Worker);
  {
    std::lock_guard guard(lock);
    if (!stop.is_set() && state != ConnectorState::ERROR) state = ConnectorState::DISCONNECTED;
    worker_alive = false;
  }
  worker_ended.notify_all();
}

ConnectorController::ConnectorController(std::string relay, LogSink log)
    : shared_(std::make_shared<Shared>(std::move(relay), std::move(log))) {}

ConnectorController::~ConnectorController() {
  std::thread worker;
  {
    std::lock_guard guard(shared_->lock);
    worker = std::move(thread_);
  }
  if (worker.joinable()) {
    shared_->stop.set();
    release_worker(std::move(worker), DEFAULT_STOP_TIMEOUT);
  }
}

void ConnectorController::emit(std::string_view event) { shared_->emit(event); }

ConnectorState ConnectorController::status() const {
  std::lock_guard guard(shared_->lock);
  return shared_->state;
}

std::string_view ConnectorController::status_label() const { return state_label(status()); }

bool ConnectorController::is_running() const {
  std::lock_guard guard(shared_->lock);
  // At most one worker is alive, and while a handle is held it is that one.
  return thread_.joinable() && shared_->worker_alive;
}

bool ConnectorController::start(std::string pairing_code) {
  std::thread ended;
  ConnectorState before{};
  {
    std::lock_guard guard(shared_->lock);
    // Also refused while a worker let go by `stop` is finishing: it shares the
    // stop flag, and clearing that flag now would keep it running.
    if (shared_->worker_alive) return false;
    shared_->stop.clear();
    before = shared_->state;
    shared_->state = pairing_code.empty() ? ConnectorState::WAITING : ConnectorState::PAIRING;
    shared_->worker_alive = true;
    shared_->worker_let_go = false;
    ended = std::move(thread_);
  }
  if (ended.joinable()) ended.join();  // the previous worker has taken its last step

  std::thread worker;
  try {
    worker = std::thread([shared = shared_, code = std::move(pairing_code)]() mutable {
      shared->run(std::move(code));
    });
  } catch (...) {
    std::lock_guard guard(shared_->lock);
    shared_->worker_alive = false;
    shared_->state = before;
    throw;
  }
  std::lock_guard guard(shared_->lock);
  thread_ = std::move(worker);
  return true;
}

void ConnectorController::stop(std::chrono::duration<double> timeout) {
  shared_->stop.set();
  std::thread worker;
  {
    std::lock_guard guard(shared_->lock);
    worker = std::move(thread_);
  }
  if (worker.joinable()) release_worker(std::move(worker), timeout);
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->state != ConnectorState::ERROR) shared_->state = ConnectorState::STOPPED;
  }
  shared_->emit("worker-stopped");
}

void ConnectorController::release_worker(std::thread worker, std::chrono::duration<double> timeout) {
  bool ended = false;
  {
    std::unique_lock guard(shared_->lock);
    // The wait releases the lock, which the worker needs for its events and last step.
    ended = shared_->worker_ended.wait_for(guard, timeout, [this] { return !shared_->worker_alive; });
    if (!ended) shared_->worker_let_go = true;
  }
  if (ended) {
    worker.join();
  } else {
    worker.detach();  // it holds the shared state and ends once it notices the stop flag
  }
}

}  // namespace norvane::controller
