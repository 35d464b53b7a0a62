#pragma once
// The requests from outside to end this process: on POSIX systems SIGINT
// (unless it is ignored, as in a background job of a non-interactive shell),
// SIGTERM (a service manager, `kill`, a shutdown) and SIGHUP (the terminal or
// the session went away).
#include <functional>

namespace norvane::process {

/// From this call on, the first such request calls `on_first` with its signal
/// number on a thread of its own, so that the program can take its normal
/// stop path; a second request ends the process at once with status
/// 128 + its number. Call it once, early in `main` and before any other thread
/// starts: the signals are blocked in the calling thread, every thread started
/// later inherits that, and programs the connector runs start with none
/// blocked. The watch lasts as long as the process.
void watch_stop_signals(std::function<void(int signal)> on_first);

}  // namespace norvane::process
