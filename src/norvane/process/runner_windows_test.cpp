#include "norvane/process/runner.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace norvane::process {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The helper program (tests/windows/runner_helper.cpp) with `steps`.
Args helper(Args steps) {
  steps.insert(steps.begin(), RUNNER_HELPER);
  return steps;
}

TEST(WindowsRun, ExitStatusAndBothOutputs) {
  const struct {
    Args steps;
    int returncode;
    std::string out;
    std::string err;
  } cases[] = {
      {{"out", "hello\n"}, 0, "hello\n", ""},
      {{"err", "oops", "exit", "3"}, 3, "", "oops"},
      {{"out", "a", "err", "b", "out", "c", "exit", "0"}, 0, "ac", "b"},
      {{"out", "caf\u00e9 \u4e2d\r\n"}, 0, "caf\u00e9 \u4e2d\n", ""},
  };
  for (const auto& c : cases) {
    const RunOutcome outcome = detail::run(helper(c.steps), 10s, StdinMode::Null);
    EXPECT_EQ(outcome.returncode, c.returncode) << c.steps[0];
    EXPECT_EQ(outcome.stdout_text, c.out);
    EXPECT_EQ(outcome.stderr_text, c.err);
    EXPECT_FALSE(outcome.timed_out);
  }
}

// The quoted command line reaches the program as the same argument list.
TEST(WindowsRun, ArgumentsArriveUnchanged) {
  const Args arguments = {"", "two words", R"(quote " inside)", R"(C:\dir with space\)", R"(back\\slash)",
                          "caf\u00e9", "tab\there"};
  Args argv = helper({"args"});
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const RunOutcome outcome = detail::run(argv, 10s, StdinMode::Null);
  std::string expected;
  for (std::size_t i = 1; i < argv.size(); ++i) expected += argv[i] + "\n";
  EXPECT_EQ(outcome.stdout_text.substr(outcome.stdout_text.find('\n') + 1), expected);
}

TEST(WindowsRun, NullInputReadsEndOfFile) {
  const RunOutcome outcome = detail::run(helper({"stdin"}), 10s, StdinMode::Null);
  EXPECT_EQ(outcome.stdout_text, "0\n");
}

// A time-out ends the program and what it started (the job), keeping the
// output from before it, even while a child still holds the pipes.
TEST(WindowsRun, TimeOutEndsTheWholeJobAndKeepsEarlierOutput) {
  const auto started = std::chrono::steady_clock::now();
  const RunOutcome outcome = detail::run(helper({"out", "before", "child", "60000", "sleep", "60000"}), 1500ms);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.returncode, -1);
  EXPECT_EQ(outcome.stdout_text, "before");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// A program that ends by itself while its child holds the pipes: the run
// waits for the pipes' end, as on POSIX systems.
TEST(WindowsRun, ChildHoldingThePipesIsWaitedFor) {
  const RunOutcome outcome = detail::run(helper({"child", "500", "out", "parent done"}), 20s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.returncode, 0);
  EXPECT_EQ(outcome.stdout_text, "parent done");
}

TEST(WindowsRun, OutputPastTheBoundEndsTheRun) {
  const RunOutcome outcome = detail::run(helper({"flood"}), 30s, StdinMode::Null, nullptr, 1 << 20);
  EXPECT_TRUE(outcome.output_exceeded);
  EXPECT_EQ(outcome.stdout_text.size(), std::size_t{1} << 20);
}

TEST(WindowsRun, CancellationEndsTheRunSoon) {
  Cancellation cancellation;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    cancellation.cancel();
  });
  const RunOutcome outcome = detail::run(helper({"out", "x", "sleep", "60000"}), 60s, StdinMode::Null, &cancellation);
  canceller.join();
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.stdout_text, "x");
}

TEST(WindowsRun, MissingProgramIsASystemError) {
  EXPECT_THROW(detail::run({"norvane-no-such-program"}, 10s), std::system_error);
  EXPECT_FALSE(find_program("norvane-no-such-program"));
}

// Programs are found on PATH only, with ".exe" added.
TEST(WindowsRun, ProgramsAreFoundOnPath) {
  const std::filesystem::path helper_path(RUNNER_HELPER);
  const auto path = testing::path_with_first(helper_path.parent_path());
  const auto found = find_program(helper_path.stem().string());
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::filesystem::equivalent(*found, helper_path));
}

}  // namespace
}  // namespace norvane::process
