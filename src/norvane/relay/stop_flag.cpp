#include "norvane/relay/stop_flag.h"

namespace norvane::relay {

void StopFlag::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void StopFlag::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool StopFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopFlag::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

}  // namespace norvane::relay
