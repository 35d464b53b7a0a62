#pragma once
// Running an outside program with its argument list (no shell in between),
// both outputs captured and a time-out that kills the program's whole process
// group.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "norvane/process/command_result.h"

namespace norvane::process {

/// What the program's standard input is.
enum class StdinMode {
  Inherit,  ///< the connector's own
  Null,     ///< /dev/null: a question on stdin is answered by end of file
};

/// Most bytes of one output stream that a run keeps. A program that prints
/// more (`yes`) is killed, so that it cannot exhaust the connector's memory.
inline constexpr std::size_t MAX_OUTPUT_BYTES = 256 * 1024 * 1024;

/// How long a cancelled run's process group has between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds STOP_GRACE{500};

/// The last line of stderr of a run that went past its output bound.
inline constexpr std::string_view OUTPUT_LIMIT_EXCEEDED =
    "Output limit exceeded: more than 256 MiB on one stream; the command was killed.";

/// The outcome of one run, outputs decoded as text (see text::decode_output).
struct RunOutcome {
  bool timed_out = false;
  int returncode = 0;  ///< exit status, or the negated signal number; -1 on time-out or past the output bound
  std::string stdout_text;
  std::string stderr_text;
  bool output_exceeded = false;  ///< killed past the output bound; the outputs hold what came before it
  bool cancelled = false;        ///< ended early by a Cancellation
};

/// A one-way switch, set from any thread, that ends runs early: each run
/// watching it asks its program's process group to end at once (or at its
/// start): SIGTERM, then SIGKILL after STOP_GRACE on POSIX systems; on Windows
/// the Job Object of the run is ended at once. The run returns once the
/// program is reaped.
class Cancellation {
 public:
  Cancellation();  ///< throws std::system_error
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel() noexcept;
  bool is_cancelled() const noexcept;

  /// What a run waits on beside its program: on POSIX systems a pipe whose
  /// read end becomes readable once cancelled, on Windows an event that is
  /// set. Defined by the platform's runner.
  struct Waker;
  const Waker& waker() const noexcept { return *waker_; }

 private:
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<Waker> waker_;
};

/// Cancels every run that run_offloaded started, or will start, for an
/// executor of `context`: a stop or an interrupt of one connection attempt
/// ends the commands running for it.
void cancel_runs(boost::asio::execution_context& context);

/// The switch that cancel_runs sets for `context`, for runs that wait on a
/// thread of their own instead of going through run_offloaded.
const Cancellation& runs_cancellation(boost::asio::execution_context& context);

namespace detail {

/// Runs argv[0] (looked up on PATH) with `argv` in the connector's environment
/// and directory, in a process group of its own, reading both outputs through
/// pipes. When `timeout` expires the group is killed (SIGKILL), the program is
/// reaped, and the run ends at once with the output read so far, even if a
/// process outside the group still holds the pipes. The same happens when a
/// stream passes `output_limit` bytes (the output is cut there) and, after
/// SIGTERM and STOP_GRACE, when `cancellation` is set. A time-out of zero or
/// less has expired before the start: the program is not started. Blocks the
/// calling thread. Throws std::system_error when the program cannot be
/// started, std::invalid_argument for an empty list or a NUL in an argument.
RunOutcome run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
               StdinMode stdin_mode = StdinMode::Inherit, const Cancellation* cancellation = nullptr,
               std::size_t output_limit = MAX_OUTPUT_BYTES);

/// What answers a run in place of a program, for a harness that must never
/// start one (a fuzz target): it gets the checked argument list and time-out
/// of every run that would start a program, and its outcome is the run's.
using RunStandIn = RunOutcome (*)(const std::vector<std::string>& argv,
                                  std::optional<std::chrono::milliseconds> timeout);

/// From now on every run of this process goes to `stand_in`; nullptr starts
/// programs again. Nothing in the connector itself calls this.
void set_run_stand_in(RunStandIn stand_in) noexcept;

/// The stand-in in force, or nullptr.
RunStandIn run_stand_in() noexcept;

}  // namespace detail

/// The program that a run of `name` would start: the first executable of
/// that name on PATH (on Windows with ".exe" added when it has no extension);
/// nothing when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

/// detail::run on the shared blocking pool, cancelled by cancel_runs on the
/// caller's execution context; the caller resumes on its own executor.
boost::asio::awaitable<RunOutcome> run_offloaded(std::vector<std::string> argv, std::chrono::milliseconds timeout);

/// The record of a run: `command` as given; on time-out ok false, returncode -1,
/// the output read so far, and `timeout_text` as stderr when it is empty; past
/// the output bound ok false, returncode -1, the output kept, and stderr ending
/// with the OUTPUT_LIMIT_EXCEEDED line.
CommandResult to_command_result(RunOutcome outcome, std::string command, std::string_view timeout_text);

/// Runs `argv` on the pool; the record's command is the quoted command line and
/// its time-out text "Command timed out".
boost::asio::awaitable<CommandResult> run_subprocess(std::vector<std::string> argv,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(300));

}  // namespace norvane::process
