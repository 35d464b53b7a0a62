#include "norvane/desktop/application.h"

#include <memory>
#include <optional>

#include "norvane/desktop/raise_channel.h"
#include "norvane/desktop/single_instance.h"

namespace norvane::desktop {

void RaiseRequests::set_handler(std::function<void()> handler) {
  std::lock_guard guard(mutex_);
  handler_ = std::move(handler);
  if (handler_ && pending_) {
    pending_ = false;
    handler_();
  }
}

void RaiseRequests::deliver() {
  std::lock_guard guard(mutex_);
  if (handler_) {
    handler_();
  } else {
    pending_ = true;
  }
}

void run_application(const FrontEnd& front_end, const AppSettings& settings) {
  log(startup_line());
  // A worker that `stop` lets go keeps what it shares with the controller, so
  // the controller may end with this function.
  auto controller = std::make_unique<controller::ConnectorController>(
      relay_origin(settings.relay), [](std::string_view line) { log(line); });
  controller->emit("app-start");

  SingleInstance guard(settings.lock_file.empty() ? default_lock_file() : settings.lock_file);
  const auto endpoint = settings.raise_endpoint.empty() ? raise_endpoint_beside(guard.path()) : settings.raise_endpoint;
  if (!guard.acquire()) {
    controller->emit("single-instance-blocked");
    log("[menubar] " + std::string(ALREADY_RUNNING_MESSAGE));
    if (front_end.show_already_running) {
      try {
        front_end.show_already_running(ALREADY_RUNNING_MESSAGE);
      } catch (...) {
      }
    }
    // The running instance comes to the front; when it cannot be reached
    // (an older version, or a directory that is not the user's alone), the
    // log line above is all there is.
    request_raise(endpoint);
    return;
  }

  RaiseRequests raise_requests;
  std::optional<RaiseListener> listener;
  listener.emplace(endpoint, [&raise_requests] { raise_requests.deliver(); });
  listener->start();
  const auto shut_down = [&] {
    controller->stop();
    // Before the guard goes: the next holder makes its own endpoint.
    listener.reset();
    guard.release();
    controller->emit("app-shutdown");
  };
  try {
    front_end.run(*controller, settings, raise_requests);
  } catch (...) {
    shut_down();
    throw;
  }
  shut_down();
}

}  // namespace norvane::desktop
