#include "norvane/process/runner.h"

#include <atomic>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvane/process/offload.h"
#include "norvane/text/quote.h"

namespace norvane::process {
namespace {

namespace asio = boost::asio;

// The cancellation of the runs started for one execution context; it lives
// as long as the context, which outlives every run awaited on it.
class RunCancellation : public asio::execution_context::service {
 public:
  using key_type = RunCancellation;
  static inline asio::execution_context::id id;

  explicit RunCancellation(asio::execution_context& context) : asio::execution_context::service(context) {}
  Cancellation& cancellation() { return cancellation_; }

 private:
  void shutdown() override {}
  Cancellation cancellation_;
};

// Atomic so that set_run_stand_in and runs on pool threads can read and write it without a lock.
std::atomic<detail::RunStandIn> stand_in{nullptr};

}  // namespace

void detail::set_run_stand_in(RunStandIn replacement) noexcept { stand_in.store(replacement); }

detail::RunStandIn detail::run_stand_in() noexcept { return stand_in.load(); }

void cancel_runs(asio::execution_context& context) { asio::use_service<RunCancellation>(context).cancellation().cancel(); }

const Cancellation& runs_cancellation(asio::execution_context& context) {
  return asio::use_service<RunCancellation>(context).cancellation();
}

asio::awaitable<RunOutcome> run_offloaded(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Resolved on the caller's thread; the worker gets only a pointer into the service, which lives
  // as long as the context.
  const Cancellation* cancellation = &runs_cancellation(asio::query(executor, asio::execution::context));
  auto work = [argv = std::move(argv), timeout, cancellation] {
    return detail::run(argv, timeout, StdinMode::Inherit, cancellation);
  };
  RunOutcome outcome = co_await offload(std::move(work));  // named: see offload()
  co_return outcome;
}

CommandResult to_command_result(RunOutcome outcome, std::string command, std::string_view timeout_text) {
  CommandResult result;
  // A time-out or an output cut reports -1. A cancelled run keeps the program's own status, for
  // example -15 after SIGTERM, yet ok is still false.
  result.returncode = outcome.timed_out || outcome.output_exceeded ? -1 : outcome.returncode;
  result.ok = result.returncode == 0 && !outcome.cancelled;
  result.stdout_text = std::move(outcome.stdout_text);
  result.stderr_text = std::move(outcome.stderr_text);
  if (outcome.timed_out && result.stderr_text.empty()) result.stderr_text = timeout_text;
  if (outcome.output_exceeded) {
    // Adds a newline first so that the limit line stands alone: "abc" becomes "abc\n" followed by
    // the line.
    if (!result.stderr_text.empty() && result.stderr_text.back() != '\n') result.stderr_text += '\n';
    result.stderr_text += OUTPUT_LIMIT_EXCEEDED;
  }
  result.command = std::move(command);
  return result;
}

boost::asio::awaitable<CommandResult> run_subprocess(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  std::string command = text::quote_command_line(argv);
  RunOutcome outcome = co_await run_offloaded(std::move(argv), timeout);
  co_return to_command_result(std::move(outcome), std::move(command), COMMAND_TIMED_OUT);
}

}  // namespace norvane::process
