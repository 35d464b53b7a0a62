#include "norvane/desktop/application.h"

#include <memory>

#include "norvane/desktop/single_instance.h"

namespace norvane::desktop {

void run_application(const FrontEnd& front_end, const AppSettings& settings) {
  log(startup_line());
  // A worker that `stop` lets go keeps what it shares with the controller, so
  // the controller may end with this function.
  auto controller = std::make_unique<controller::ConnectorController>(
      relay_origin(settings.relay), [](std::string_view line) { log(line); });
  controller->emit("app-start");

  SingleInstance guard(settings.lock_file.empty() ? default_lock_file() : settings.lock_file);
  if (!guard.acquire()) {
    controller->emit("single-instance-blocked");
    log("[menubar] " + std::string(ALREADY_RUNNING_MESSAGE));
    if (front_end.show_already_running) {
      try {
        front_end.show_already_running(ALREADY_RUNNING_MESSAGE);
      } catch (...) {
      }
    }
    return;
  }

  const auto shut_down = [&] {
    controller->stop();
    guard.release();
    controller->emit("app-shutdown");
  };
  try {
    front_end.run(*controller, settings);
  } catch (...) {
    shut_down();
    throw;
  }
  shut_down();
}

}  // namespace norvane::desktop
