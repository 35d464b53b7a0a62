/*
 * POSIX side of the platform services. It appends to and touches files through raw descriptors,
 * starts a program with posix_spawnp and reaps it on a detached thread, and reads the executable
 * path and the uname names. The macOS branches differ only in how the executable's path is found
 * and in which viewer is run.
 */
#include "norvane/desktop/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>

#include "norvane/process/unique_fd.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

// Passed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace norvane::desktop::platform {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::filesystem::path own_executable() {
#if defined(__APPLE__)
  // The first call, given a size of 0, fails and stores the size needed; the second call fills a
  // buffer of that size.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  // Built from c_str so that the path stops at the first NUL rather than taking the whole buffer.
  return std::filesystem::path(buffer.c_str());
#else
  // A procfs link to the running binary; canonical in executable_path resolves it to the real
  // file.
  return "/proc/self/exe";
#endif
}

}  // namespace

std::string_view line_break() { return "\n"; }

bool append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  // O_APPEND places every write at the current end of the file; O_CLOEXEC keeps the descriptor out
  // of programs started later.
  const process::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return false;
  const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
  // A short write counts as failure; the remainder is not retried.
  return written == static_cast<ssize_t>(bytes.size());
}

bool touch(const std::filesystem::path& file) {
  const process::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return false;
  // A null times argument sets both the access and modification times to now.
  return ::futimens(fd.get(), nullptr) == 0;
}

std::string_view viewer() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

bool start_detached(std::string_view program, std::string_view argument) {
  std::string program_text(program);
  std::string argument_text(argument);
  char* argv[] = {program_text.data(), argument_text.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program_text.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Reaped on a thread of its own so that no zombie is left and the caller
  // never waits for the viewer.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

bool open_url(std::string_view url) { return start_detached(viewer(), url); }

std::filesystem::path executable_path() {
  std::error_code error;
  auto path = std::filesystem::canonical(own_executable(), error);
  // canonical fails on a missing or empty path; the error becomes an empty path, not an exception.
  return error ? std::filesystem::path{} : path;
}

std::string system_name() {
  struct utsname names {};
  // A failing uname yields "unknown" rather than an empty name.
  if (::uname(&names) != 0) return "unknown";
  return lower(names.sysname);
}

std::string machine_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return lower(names.machine);
}

}  // namespace norvane::desktop::platform
