#include "norvane/process/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace norvane::process {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

File::File(std::intptr_t handle, fs::path path) noexcept : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

File::operator bool() const noexcept { return handle_ >= 0; }

std::size_t File::read(char* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd_of(handle_), data + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read", path_);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

void File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", path_);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::uint64_t File::size() const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) fail("cannot inspect", path_);
  return static_cast<std::uint64_t>(info.st_size);
}

void File::close() {
  const int fd = fd_of(std::exchange(handle_, -1));
  // close reports a write error that the file system delayed.
  if (fd >= 0 && ::close(fd) != 0) fail("cannot write", path_);
}

File open_for_reading(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail("cannot open", file);
  return File(fd, file);
}

File create_private_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create", file);
  return File(fd, file);
}

fs::path make_private_directory(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory from " + pattern);
  }
  return pattern;
}

void ensure_private_directory(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory.parent_path(), error);
  if (error) throw std::system_error(error, "cannot create " + directory.parent_path().string());
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", directory);
  // An existing directory, or one the umask narrowed further, gets exactly 0700.
  set_access(directory, Access::OwnerOnly);
}

void set_access(const fs::path& path, Access access) {
  mode_t mode = 0644;
  if (access == Access::OwnerOnly) {
    std::error_code ec;
    mode = fs::is_directory(path, ec) ? 0700 : 0600;
  }
  if (::chmod(path.c_str(), mode) != 0) fail("cannot set the mode of", path);
}

bool readable_by_others(const fs::path& directory, std::string& description) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) fail("cannot inspect", directory);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(status.st_mode & 0777));
  description = std::string("mode ") + mode;
  return (status.st_mode & 077) != 0;
}

}  // namespace norvane::process
