#include "norvane/process/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "norvane/process/windows_text.h"

namespace norvane::process {
namespace {

std::function<void(int)>* first_request = nullptr;
std::atomic<int> requests{0};

// The console's events as the signal numbers the stop path reports: Ctrl+C
// is SIGINT, Ctrl+Break SIGBREAK, the console window closed, the user
// logging off and the system shutting down SIGTERM.
int signal_of(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return SIGINT;
    case CTRL_BREAK_EVENT:
      return SIGBREAK;
    default:
      return SIGTERM;
  }
}

// Runs on a thread that the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
  const int signal = signal_of(event);
  if (requests++ > 0) std::_Exit(128 + signal);
  (*first_request)(signal);
  // After a close, log-off or shutdown event the system ends the process as
  // soon as this returns: wait here for the stop path to end it instead (the
  // system allows a few seconds).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void watch_stop_signals(std::function<void(int signal)> on_first) {
  // Deliberately leaked: the watch lasts as long as the process.
  first_request = new std::function<void(int)>(std::move(on_first));
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    windows::throw_last_error("cannot watch the console's stop events");
  }
}

}  // namespace norvane::process
