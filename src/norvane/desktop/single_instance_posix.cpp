#include "norvane/desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace norvane::desktop {

bool SingleInstance::acquire() {
  if (!path_.empty()) {
    // A directory made here is the user's alone: the raise channel's socket
    // lives beside the lock. One that exists already is left as it is.
    std::error_code ignored;
    const auto directory = path_.parent_path();
    std::filesystem::create_directories(directory.parent_path(), ignored);
    ::mkdir(directory.c_str(), S_IRWXU);
  }
  const int fd = path_.empty() ? -1 : ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Best effort: a guard that cannot open its file lets the start go on.
    acquired_ = true;
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  acquired_ = true;
  // The file is opened for appending, so the truncation leaves every write at
  // the start. A failure here keeps the lock and the start goes on.
  if (::ftruncate(fd, 0) == 0) {
    const std::string pid = std::to_string(::getpid());
    [[maybe_unused]] const auto written = ::write(fd, pid.data(), pid.size());
  }
  return true;
}

void SingleInstance::release() noexcept {
  if (!handle_) return;
  const int fd = static_cast<int>(*handle_);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  handle_.reset();
  acquired_ = false;
}

}  // namespace norvane::desktop
