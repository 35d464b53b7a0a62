#include "norvane/desktop/raise_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "norvane/controller/platform.h"
#include "norvane/process/unique_fd.h"

namespace norvane::desktop {
namespace {

using process::UniqueFd;

constexpr std::string_view REQUEST = "raise\n";
constexpr std::string_view ACKNOWLEDGEMENT = "ok\n";
// How long either side waits for the other's few bytes: a peer that connects
// and says nothing must not hold the listener.
constexpr int EXCHANGE_MILLISECONDS = 2000;

// Descriptors of their own: a viewer started later inherits none. Set after
// the call, as macOS has no SOCK_CLOEXEC, accept4 or pipe2.
int close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int local_socket() {
  const int fd = close_on_exec(::socket(AF_UNIX, SOCK_STREAM, 0));
#if defined(SO_NOSIGPIPE)
  // macOS has no MSG_NOSIGNAL: a peer gone away must not end the process.
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
  return fd;
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& endpoint) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = endpoint.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The user the peer process runs as, or nothing when it cannot be learnt.
std::optional<uid_t> peer_user(int fd) {
#if defined(SO_PEERCRED)
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
#else
  uid_t user = 0;
  gid_t group = 0;
  if (::getpeereid(fd, &user, &group) != 0) return std::nullopt;
  return user;
#endif
}

bool same_user(int fd) {
  const auto user = peer_user(fd);
  return user && *user == ::geteuid();
}

// A directory in which nobody but the user can put or replace a file.
bool private_directory(const std::filesystem::path& directory) {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool wait_readable(int fd, int milliseconds) {
  pollfd wanted{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&wanted, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#if defined(MSG_NOSIGNAL)
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), 0);
#endif
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until `expected` has arrived whole or the peer stops sending.
bool receive(int fd, std::string_view expected) {
  std::string got;
  char buffer[16];
  while (got.size() < expected.size()) {
    if (!wait_readable(fd, EXCHANGE_MILLISECONDS)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got == expected;
}

}  // namespace

struct RaiseListener::Impl {
  UniqueFd listening;
  UniqueFd stop_read;
  UniqueFd stop_write;
  std::thread thread;

  void serve(const Handler& on_raise) {
    controller::set_current_thread_name("norvane-raise");
    for (;;) {
      pollfd wanted[2] = {{listening.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(wanted, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (wanted[1].revents != 0) return;
      const UniqueFd peer(close_on_exec(::accept(listening.get(), nullptr, nullptr)));
      // Another user's process is refused without a word, whatever it sends.
      if (!peer || !same_user(peer.get()) || !receive(peer.get(), REQUEST)) continue;
      try {
        if (on_raise) on_raise();
      } catch (...) {
        // A front end that cannot come forward leaves the channel open.
      }
      send_all(peer.get(), ACKNOWLEDGEMENT);
    }
  }
};

RaiseListener::RaiseListener(std::filesystem::path endpoint, Handler on_raise)
    : endpoint_(std::move(endpoint)), on_raise_(std::move(on_raise)) {}

RaiseListener::~RaiseListener() {
  if (!impl_) return;
  [[maybe_unused]] const auto written = ::write(impl_->stop_write.get(), "x", 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(endpoint_.c_str());
}

bool RaiseListener::start() {
  if (impl_) return true;
  const auto address = socket_address(endpoint_);
  if (!address || !private_directory(endpoint_.parent_path())) return false;
  auto impl = std::make_unique<Impl>();
  impl->listening.reset(local_socket());
  if (!impl->listening) return false;
  // A socket left by an instance that died; this instance holds the guard.
  ::unlink(endpoint_.c_str());
  if (::bind(impl->listening.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return false;
  // Connecting needs write permission on the socket: the user's alone.
  if (::chmod(endpoint_.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(impl->listening.get(), 4) != 0) {
    ::unlink(endpoint_.c_str());
    return false;
  }
  int stop_pipe[2];
  if (::pipe(stop_pipe) != 0) {
    ::unlink(endpoint_.c_str());
    return false;
  }
  impl->stop_read.reset(close_on_exec(stop_pipe[0]));
  impl->stop_write.reset(close_on_exec(stop_pipe[1]));
  impl->thread = std::thread([raw = impl.get(), this] { raw->serve(on_raise_); });
  impl_ = std::move(impl);
  return true;
}

bool request_raise(const std::filesystem::path& endpoint) {
  const auto address = socket_address(endpoint);
  if (!address) return false;
  const UniqueFd fd(local_socket());
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return false;
  // Only an instance of the same user is asked.
  if (!same_user(fd.get())) return false;
  return send_all(fd.get(), REQUEST) && receive(fd.get(), ACKNOWLEDGEMENT);
}

}  // namespace norvane::desktop
