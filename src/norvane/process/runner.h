#pragma once
// Running an outside program with its argument list (no shell in between),
// both outputs captured and a time-out that kills the program's whole process
// group.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvane/process/command_result.h"

namespace norvane::process {

/// What the program's standard input is.
enum class StdinMode {
  Inherit,  ///< the connector's own
  Null,     ///< /dev/null: a question on stdin is answered by end of file
};

/// The outcome of one run, outputs decoded as text (see text::decode_output).
struct RunOutcome {
  bool timed_out = false;
  int returncode = 0;  ///< exit status, or the negated signal number; -1 on time-out
  std::string stdout_text;
  std::string stderr_text;
};

namespace detail {

/// Runs argv[0] (looked up on PATH) with `argv` in the connector's environment
/// and directory, in a process group of its own, reading both outputs through
/// pipes. When `timeout` expires the group is killed (SIGKILL), the program is
/// reaped, and the run ends at once with the output read so far, even if a
/// process outside the group still holds the pipes. A time-out of zero or less
/// has expired before the start: the program is not started. Blocks the
/// calling thread. Throws std::system_error when the program cannot be
/// started, std::invalid_argument for an empty list or a NUL in an argument.
RunOutcome run(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout,
               StdinMode stdin_mode = StdinMode::Inherit);

}  // namespace detail

/// detail::run on the shared blocking pool; the caller resumes on its own executor.
boost::asio::awaitable<RunOutcome> run_offloaded(std::vector<std::string> argv, std::chrono::milliseconds timeout);

/// The record of a run: `command` as given; on time-out ok false, returncode -1,
/// the output read so far, and `timeout_text` as stderr when it is empty.
CommandResult to_command_result(RunOutcome outcome, std::string command, std::string_view timeout_text);

/// Runs `argv` on the pool; the record's command is the quoted command line and
/// its time-out text "Command timed out".
boost::asio::awaitable<CommandResult> run_subprocess(std::vector<std::string> argv,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(300));

}  // namespace norvane::process
