#pragma once
// A manually reset event that one thread sets and another tests or waits on.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/awaitable.hpp>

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

/// Completes once `flag` is set, testing it every `poll` on the caller's
/// executor; cancelled with the operation it races against (`a || b`).
boost::asio::awaitable<void> wait_until_set(const StopFlag& flag, std::chrono::milliseconds poll);

}  // namespace norvane::relay
