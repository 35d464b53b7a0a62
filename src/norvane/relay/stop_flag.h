#pragma once
// A manually reset event that one thread sets and another tests or waits on.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norvane::relay {

class StopFlag {
 public:
  void set();
  void clear();
  [[nodiscard]] bool is_set() const;
  /// Waits until the flag is set or `timeout` has passed; true when set.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace norvane::relay
