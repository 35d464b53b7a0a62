#pragma once
// Pieces the benchmarks share: the connector as a child process with a
// temporary HOME and a timestamped view of its console, memory figures from
// /proc, and percentiles.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace norvane::bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// The value at quantile `q` (0..1) of `values`, nearest rank.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

/// A directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// The current environment with HOME replaced by `home`.
inline std::vector<std::string> environment_with_home(const std::string& home) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("HOME=")) continue;
    result.emplace_back(*entry);
  }
  result.push_back("HOME=" + home);
  return result;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

/// Spawns `argv` (a path, no PATH look-up) with `env`; stdout to `stdout_fd`
/// when it is not -1. Returns the pid.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdout_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd != -1) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_addclose(&actions, stdout_fd);
  }
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + argv[0]);
  return pid;
}

/// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

/// CPU seconds (user and system) that a process has used so far; -1 when unknown.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold
  // spaces: the state is the third field, user and system time the 14th and 15th.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long user = 0;
  long system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::string connector_path() { return std::string(NORVANE_BINARY_DIR) + "/apps/norvane-connector"; }

/// One run of the connector against a relay with a given credential, in a
/// temporary HOME. Its console lines are read on a thread of their own and
/// timestamped as they arrive. On destruction it gets SIGINT and is waited for.
class ConnectorProcess {
 public:
  ConnectorProcess(const std::string& relay_url, const std::string& session, const std::string& secret,
                   Clock::time_point* started = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "cannot create pipe");
    std::vector<std::string> argv = {connector_path(), "--relay",          relay_url, "--session",
                                     session,          "--session-secret", secret,    "--no-poll"};
    auto env = environment_with_home(home_.path());
    if (started != nullptr) *started = Clock::now();
    pid_ = spawn(std::move(argv), std::move(env), fds[1]);
    close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] { read_console(); });
  }
  ~ConnectorProcess() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    reader_.join();
    close(read_fd_);
  }
  ConnectorProcess(const ConnectorProcess&) = delete;
  ConnectorProcess& operator=(const ConnectorProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& home() const { return home_.path(); }

  /// Every console line so far, one per line: what a failed benchmark shows.
  std::string console() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [when, line] : lines_) text += line + "\n";
    return text;
  }

  /// When the first console line containing `needle` arrived; nothing on time-out.
  std::optional<Clock::time_point> wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& [when, line] : lines_) {
        if (line.find(needle) != std::string::npos) {
          found = when;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

 private:
  void read_console() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(read_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        lines_.emplace_back(now, pending.substr(0, end));
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  TempDir home_;
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace norvane::bench
