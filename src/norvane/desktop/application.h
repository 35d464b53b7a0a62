#pragma once
// The desktop application's entry: start-up line, the one controller, the
// single-instance guard, the front end on the calling thread, and the
// shutdown steps. The front end is a parameter, so that each platform (and a
// test) supplies its own.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "norvane/controller/controller.h"
#include "norvane/desktop/app.h"

namespace norvane::desktop {

/// What the entry is started with.
struct AppSettings {
  /// The relay base URL the controller pairs with; the web pages follow it.
  std::string relay = RELAY_URL;
  /// The single-instance lock file; empty: `default_lock_file()`.
  std::filesystem::path lock_file;
};

/// A platform's user interface.
struct FrontEnd {
  /// Runs the user interface on the calling thread until the user quits. It
  /// emits "menu-loop-started" just before its loop runs.
  std::function<void(controller::ConnectorController&, const AppSettings&)> run;
  /// Tells the user that another instance runs (a modal alert on macOS);
  /// optional, and its failures are ignored.
  std::function<void(std::string_view message)> show_already_running;
};

/// The application from start to end: logs the start-up line, creates the
/// controller with `log` as its sink, emits "app-start", takes the guard (when
/// another instance holds it: "single-instance-blocked", the "[menubar] "
/// line, `show_already_running`, return), runs the front end, and then, also
/// when the front end throws, stops the controller, releases the guard and
/// emits "app-shutdown".
void run_application(const FrontEnd& front_end, const AppSettings& settings = {});

}  // namespace norvane::desktop
