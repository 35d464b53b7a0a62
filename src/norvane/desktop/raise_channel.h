#pragma once
// The channel through which a second launch asks the running instance to
// come to the front. Only the instance that holds the single-instance guard
// listens, on a per-user local endpoint beside the lock file: a Unix socket
// in the lock's directory, which must belong to the user and be writable by
// nobody else; every connection's peer must run as the same user. On Windows
// a named pipe that only the user may open.
#include <filesystem>
#include <functional>
#include <memory>

namespace norvane::desktop {

/// The endpoint beside `lock_file`: "connector.sock" in its directory.
[[nodiscard]] std::filesystem::path raise_endpoint_beside(const std::filesystem::path& lock_file);

/// Listens for requests to come to the front while it lives.
class RaiseListener {
 public:
  /// Called on the listener's own thread, once per request.
  using Handler = std::function<void()>;

  RaiseListener(std::filesystem::path endpoint, Handler on_raise);
  /// Stops listening and removes the endpoint.
  ~RaiseListener();
  RaiseListener(const RaiseListener&) = delete;
  RaiseListener& operator=(const RaiseListener&) = delete;

  /// Starts listening. False, and nothing listens, when the endpoint cannot be
  /// made safely: a directory that another user owns or may write to, a path
  /// too long for a socket, or a failing system call. A stale endpoint left
  /// by an instance that died is replaced: only the guard's holder listens.
  bool start();

 private:
  struct Impl;
  std::filesystem::path endpoint_;
  Handler on_raise_;
  std::unique_ptr<Impl> impl_;
};

/// Asks the instance listening at `endpoint` to come to the front, waiting a
/// short while for its acknowledgement. False when no instance of the same
/// user took the request.
bool request_raise(const std::filesystem::path& endpoint);

}  // namespace norvane::desktop
