#pragma once
// The desktop application's entry: start-up line, the one controller, the
// single-instance guard, the front end on the calling thread, and the
// shutdown steps. The front end is a parameter, so that each platform (and a
// test) supplies its own.
#include <filesystem>
#include <functional>
#include <mutex>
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
  /// Where the running instance listens for a second launch; empty: beside
  /// the lock file (`raise_endpoint_beside`).
  std::filesystem::path raise_endpoint;
};

/// Carries a second launch's request to come to the front from the raise
/// channel's thread to the front end that runs. A request that arrives
/// before the front end has set its handler is kept and handed over then.
class RaiseRequests {
 public:
  /// Sets (or, with an empty function, clears) the handler; it is called on
  /// the thread that delivers and must hand the work to its own loop.
  void set_handler(std::function<void()> handler);
  /// Hands one request to the handler, or keeps it until there is one.
  void deliver();

 private:
  std::mutex mutex_;
  std::function<void()> handler_;
  bool pending_ = false;
};

/// A platform's user interface.
struct FrontEnd {
  /// Runs the user interface on the calling thread until the user quits. It
  /// emits "menu-loop-started" just before its loop runs, and comes to the
  /// front on the requests that `raise` delivers.
  std::function<void(controller::ConnectorController&, const AppSettings&, RaiseRequests& raise)> run;
  /// Tells the user that another instance runs (a modal alert on macOS);
  /// optional, and its failures are ignored.
  std::function<void(std::string_view message)> show_already_running;
};

/// The application from start to end: logs the start-up line, creates the
/// controller with `log` as its sink, emits "app-start", takes the guard (when
/// another instance holds it: "single-instance-blocked", the "[menubar] "
/// line, `show_already_running`, a request to the running instance to come to
/// the front, return), listens for such requests itself, runs the front end,
/// and then, also when the front end throws, stops the controller, stops
/// listening, releases the guard and emits "app-shutdown".
void run_application(const FrontEnd& front_end, const AppSettings& settings = {});

}  // namespace norvane::desktop
