#include "norvane/process/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace norvane::process {
namespace {

bool ignored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void watch_stop_signals(std::function<void(int signal)> on_first) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (!ignored(signal)) sigaddset(&signals, signal);
  }
  if (int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot block the stop signals");
  }
  std::thread([signals, on_first = std::move(on_first)] {
    int received = 0;
    if (::sigwait(&signals, &received) != 0) return;
    on_first(received);
    if (::sigwait(&signals, &received) != 0) return;
    std::_Exit(128 + received);
  }).detach();
}

}  // namespace norvane::process
