#include "norvane/process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "norvane/process/unique_fd.h"
#include "norvane/text/large_text.h"
#include "norvane/text/unicode.h"

extern char** environ;

namespace norvane::process {

struct Cancellation::Waker {
  int pipe[2] = {-1, -1};
};

Cancellation::Cancellation() : waker_(std::make_unique<Waker>()) {
  if (::pipe2(waker_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create a pipe");
  }
}

Cancellation::~Cancellation() {
  ::close(waker_->pipe[0]);
  ::close(waker_->pipe[1]);
}

void Cancellation::cancel() noexcept {
  if (cancelled_.exchange(true)) return;
  // One byte that nobody reads: the read end stays readable for every poll.
  const char wake = 1;
  [[maybe_unused]] const ssize_t written = ::write(waker_->pipe[1], &wake, 1);
}

bool Cancellation::is_cancelled() const noexcept { return cancelled_.load(); }

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "";
  while (!entries.empty()) {
    const auto colon = entries.find(':');
    const std::string_view dir = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace norvane::process

namespace norvane::process::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t READ_CHUNK = 64 * 1024;

[[noreturn]] void throw_errno(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends close on exec; the child gets its copy of the write end through
// dup2, which clears that flag on the new descriptor only.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("cannot create a pipe");
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const int flags = ::fcntl(pipe.read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw_errno("cannot make a pipe non-blocking");
  }
  return pipe;
}

class SpawnActions {
 public:
  SpawnActions() {
    if (int error = posix_spawn_file_actions_init(&actions_); error != 0) throw_errno("posix_spawn_file_actions_init", error);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void dup2(int from, int to) {
    if (int error = posix_spawn_file_actions_adddup2(&actions_, from, to); error != 0) throw_errno("adddup2", error);
  }
  // Descriptors above stderr that lack close-on-exec (sockets of the
  // connection, for one) must not leak into the program and its descendants.
  void close_from(int lowest) {
    if (int error = posix_spawn_file_actions_addclosefrom_np(&actions_, lowest); error != 0) {
      throw_errno("addclosefrom", error);
    }
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int error = posix_spawnattr_init(&attributes_); error != 0) throw_errno("posix_spawnattr_init", error);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // A process group of its own, so that a time-out reaches everything the
  // program started; no blocked signals; SIGPIPE and SIGXFSZ at their defaults
  // even when the connector ignores them.
  void own_group_with_default_signals() {
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    int error = posix_spawnattr_setflags(&attributes_, flags);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &empty);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (error != 0) throw_errno("cannot set process attributes", error);
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The started program. Until it has been reaped, leaving the scope (an
// exception while reading) kills its group and reaps it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      reap();
    }
  }

  pid_t pid() const noexcept { return pid_; }
  void kill_group() const noexcept { ::kill(-pid_, SIGKILL); }
  void terminate_group() const noexcept { ::kill(-pid_, SIGTERM); }

  // Waits for the program; its exit status, or the negated signal number.
  int reap() noexcept {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return decode(status);
  }

  // The status when the program has ended, without waiting.
  std::optional<int> try_reap() {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done < 0) throw_errno("cannot wait for a child process");
    if (done == 0) return std::nullopt;
    pid_ = -1;
    return decode(status);
  }

 private:
  static int decode(int status) {
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_;
};

struct Stream {
  UniqueFd fd;
  std::string bytes;
};

// Reads what is available, at most a bounded amount so that a fast writer
// cannot hold off the deadline; closes the stream at end of file or on error.
void read_available(Stream& stream) {
  constexpr int MAX_CHUNKS = 16;
  for (int chunk = 0; chunk < MAX_CHUNKS && stream.fd; ++chunk) {
    const std::size_t used = stream.bytes.size();
    text::resize_large(stream.bytes, used + READ_CHUNK);
    const ssize_t count = ::read(stream.fd.get(), stream.bytes.data() + used, READ_CHUNK);
    stream.bytes.resize(used + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    if (count > 0) continue;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    stream.fd.reset();  // end of file, or an error that ends the stream
  }
}

// When the run must end before its program does: the time-out, or the end
// of the grace that a cancellation gives after SIGTERM.
class Ending {
 public:
  Ending(std::optional<Clock::time_point> deadline, const Cancellation* cancellation)
      : deadline_(deadline), cancellation_(cancellation) {}

  // A descriptor for poll that becomes readable on cancellation; -1 once the
  // cancellation has been seen (or without one).
  int wake_fd() const { return cancellation_ != nullptr && !cancelled_ ? cancellation_->waker().pipe[0] : -1; }

  // On the first sight of the cancellation, asks the group to end and leaves
  // it the grace.
  void check_cancellation(const Child& child) {
    if (cancelled_ || cancellation_ == nullptr || !cancellation_->is_cancelled()) return;
    cancelled_ = true;
    child.terminate_group();
    const auto grace_end = Clock::now() + STOP_GRACE;
    if (!deadline_ || grace_end < *deadline_) deadline_ = grace_end;
  }

  bool watches() const { return deadline_ || wake_fd() >= 0; }
  bool cancelled() const { return cancelled_; }
  bool expired() const { return deadline_ && Clock::now() >= *deadline_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Milliseconds to the deadline for poll: -1 without one, 0 once it has passed.
  int poll_wait() const {
    if (!deadline_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

 private:
  std::optional<Clock::time_point> deadline_;
  const Cancellation* cancellation_;
  bool cancelled_ = false;
};

// Starts the program with both outputs on pipes whose read ends land in
// `streams` (standard output first).
Child start(const std::vector<std::string>& argv, StdinMode stdin_mode, Stream (&streams)[2]) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  UniqueFd null_input;
  SpawnActions actions;
  if (stdin_mode == StdinMode::Null) {
    null_input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input) throw_errno("cannot open /dev/null");
    actions.dup2(null_input.get(), STDIN_FILENO);
  }
  actions.dup2(out.write_end.get(), STDOUT_FILENO);
  actions.dup2(err.write_end.get(), STDERR_FILENO);
  actions.close_from(STDERR_FILENO + 1);
  SpawnAttributes attributes;
  attributes.own_group_with_default_signals();

  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  pid_t pid = 0;
  if (int error = ::posix_spawnp(&pid, argv.front().c_str(), actions.get(), attributes.get(), arguments.data(), environ);
      error != 0) {
    throw_errno("cannot start " + argv.front(), error);
  }
  streams[0].fd = std::move(out.read_end);
  streams[1].fd = std::move(err.read_end);
  return Child(pid);  // our write ends close here, so end of file can come
}

// Why reading or waiting stopped before the program's end.
enum class Cut { None, Deadline, OutputLimit };

// Reads both pipes to their end, or until the deadline or a stream passing
// `output_limit`.
Cut read_to_end(Stream (&streams)[2], const Child& child, Ending& ending, std::size_t output_limit) {
  while (streams[0].fd || streams[1].fd) {
    ending.check_cancellation(child);
    if (ending.expired()) return Cut::Deadline;
    pollfd watched[3];
    Stream* owners[2];
    nfds_t count = 0;
    for (auto& stream : streams) {
      if (!stream.fd) continue;
      watched[count] = pollfd{stream.fd.get(), POLLIN, 0};
      owners[count++] = &stream;
    }
    const nfds_t outputs = count;
    if (ending.wake_fd() >= 0) watched[count++] = pollfd{ending.wake_fd(), POLLIN, 0};
    const int ready = ::poll(watched, count, ending.poll_wait());
    if (ready < 0 && errno != EINTR) throw_errno("cannot poll the output pipes");
    for (nfds_t i = 0; ready > 0 && i < outputs; ++i) {
      if (watched[i].revents == 0) continue;
      read_available(*owners[i]);
      if (owners[i]->bytes.size() > output_limit) return Cut::OutputLimit;
    }
  }
  return Cut::None;
}

// A descriptor that becomes readable when process `pid` ends (Linux's
// pidfd); -1 where the system has none.
int exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits for the program's end; nothing when the deadline came first. Without
// a deadline or a cancellation to watch it blocks. Otherwise it sleeps in
// poll on a descriptor of the process, which becomes readable as the process
// ends, beside the cancellation's; where the system has no such descriptors,
// it checks with growing pauses instead.
std::optional<int> wait_for(Child& child, Ending& ending) {
  if (!ending.watches()) return child.reap();
  const UniqueFd exited(exit_descriptor(child.pid()));
  // The program usually exits a moment after closing its outputs, so without
  // a process descriptor the first checks come quickly; the pause then grows
  // to bound the cost of one that lingers.
  Clock::duration pause = std::chrono::microseconds(20);
  while (true) {
    if (auto returncode = child.try_reap()) return returncode;
    ending.check_cancellation(child);
    if (ending.expired()) return std::nullopt;
    if (exited) {
      pollfd watched[2] = {{exited.get(), POLLIN, 0}, {ending.wake_fd(), POLLIN, 0}};
      const int ready = ::poll(watched, ending.wake_fd() >= 0 ? 2 : 1, ending.poll_wait());
      if (ready < 0 && errno != EINTR) throw_errno("cannot poll for the end of a child process");
      continue;
    }
    const auto deadline = ending.deadline();
    std::this_thread::sleep_for(deadline ? std::min<Clock::duration>(pause, *deadline - Clock::now()) : pause);
    pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

RunOutcome run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
               StdinMode stdin_mode, const Cancellation* cancellation, std::size_t output_limit) {
  if (argv.empty()) throw std::invalid_argument("cannot run an empty argument list");
  for (const auto& argument : argv) {
    // The program would see the argument cut short at the NUL.
    if (argument.find('\0') != std::string::npos) throw std::invalid_argument("an argument contains a NUL character");
  }
  if (timeout && *timeout <= std::chrono::milliseconds::zero()) return RunOutcome{true, -1, {}, {}};
  if (const RunStandIn stand_in = run_stand_in()) return stand_in(argv, timeout);

  std::optional<Clock::time_point> deadline;
  if (timeout) deadline.emplace(Clock::now() + *timeout);
  Ending ending(deadline, cancellation);
  Stream streams[2];
  Child child = start(argv, stdin_mode, streams);
  const pid_t group = child.pid();
  std::optional<int> returncode;
  const Cut cut = read_to_end(streams, child, ending, output_limit);
  if (cut == Cut::None) returncode = wait_for(child, ending);
  // A cancelled program may end on SIGTERM while a member of its group that
  // ignores it lives on: the whole group goes.
  if (returncode && ending.cancelled()) ::kill(-group, SIGKILL);
  if (!returncode) {
    // Time-out, the grace after a cancellation, or too much output: kill the
    // whole group and reap the program. A descendant that left the group may
    // still hold the pipes, so take only what is already in them instead of
    // waiting for their end.
    child.kill_group();
    child.reap();
    for (auto& stream : streams) read_available(stream);
  }

  RunOutcome outcome;
  outcome.cancelled = ending.cancelled();
  outcome.output_exceeded = cut == Cut::OutputLimit;
  outcome.timed_out = !returncode && !outcome.cancelled && !outcome.output_exceeded;
  outcome.returncode = returncode.value_or(-1);
  for (auto& stream : streams) {
    if (stream.bytes.size() > output_limit) stream.bytes.resize(output_limit);
  }
  outcome.stdout_text = text::decode_output(std::move(streams[0].bytes));
  outcome.stderr_text = text::decode_output(std::move(streams[1].bytes));
  return outcome;
}

}  // namespace norvane::process::detail
