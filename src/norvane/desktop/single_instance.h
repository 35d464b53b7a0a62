#pragma once
// The single-instance guard: an exclusive, non-blocking advisory lock on a
// lock file that holds the running instance's process id. Only a lock held by
// another process refuses a start; every other failure lets the start go on.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace norvane::desktop {

/// ".norvane/connector.lock" in the user's home directory; empty when there is
/// no home directory.
[[nodiscard]] std::filesystem::path default_lock_file();

class SingleInstance {
 public:
  /// Guards `path`, by default `default_lock_file()`. Takes nothing yet.
  explicit SingleInstance(std::filesystem::path path = default_lock_file());
  /// Releases the lock if held.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  /// True when this instance may run: the lock was taken, or the guard failed
  /// for another reason than a lock held elsewhere. False when another
  /// process holds the lock.
  bool acquire();
  /// Drops the lock and closes the file; safe at any time, repeatedly.
  void release() noexcept;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// True from an `acquire` that reported success until `release`.
  [[nodiscard]] bool acquired() const { return acquired_; }

 private:
  std::filesystem::path path_;
  bool acquired_ = false;
  // The open lock file while held: a file descriptor, or a Windows HANDLE.
  std::optional<std::intptr_t> handle_;
};

/// Holds a guard for a scope: acquires on entry (the outcome is read from
/// `acquired()`), releases on leaving, also through an exception.
class ScopedSingleInstance {
 public:
  explicit ScopedSingleInstance(SingleInstance& guard) : guard_(guard) { guard_.acquire(); }
  ~ScopedSingleInstance() { guard_.release(); }
  ScopedSingleInstance(const ScopedSingleInstance&) = delete;
  ScopedSingleInstance& operator=(const ScopedSingleInstance&) = delete;

 private:
  SingleInstance& guard_;
};

}  // namespace norvane::desktop
