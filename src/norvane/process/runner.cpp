#include "norvane/process/runner.h"

#include <utility>

#include "norvane/process/offload.h"
#include "norvane/text/quote.h"

namespace norvane::process {

boost::asio::awaitable<RunOutcome> run_offloaded(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  auto work = [argv = std::move(argv), timeout] { return detail::run(argv, timeout); };
  RunOutcome outcome = co_await offload(std::move(work));  // named: see offload()
  co_return outcome;
}

CommandResult to_command_result(RunOutcome outcome, std::string command, std::string_view timeout_text) {
  CommandResult result;
  result.returncode = outcome.timed_out ? -1 : outcome.returncode;
  result.ok = result.returncode == 0;
  result.stdout_text = std::move(outcome.stdout_text);
  result.stderr_text = std::move(outcome.stderr_text);
  if (outcome.timed_out && result.stderr_text.empty()) result.stderr_text = timeout_text;
  result.command = std::move(command);
  return result;
}

boost::asio::awaitable<CommandResult> run_subprocess(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  std::string command = text::quote_command_line(argv);
  RunOutcome outcome = co_await run_offloaded(std::move(argv), timeout);
  co_return to_command_result(std::move(outcome), std::move(command), COMMAND_TIMED_OUT);
}

}  // namespace norvane::process
