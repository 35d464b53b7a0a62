#include "norvane/process/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace norvane::process {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Drives one coroutine to completion on a fresh loop; use_future carries its result or exception
// out, so get() returns the result or rethrows after run() ends.
template <class T>
T run_on_loop(boost::asio::awaitable<T> task) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
  loop.run();
  return result.get();
}

// Waits (bounded) until `path` holds a pid written by a test program.
pid_t read_pid(const std::filesystem::path& path) {
  // 500 attempts of 10 ms bound the wait to about five seconds; 0 means the file never held a
  // positive pid.
  for (int attempt = 0; attempt < 500; ++attempt) {
    pid_t pid = 0;
    std::ifstream in(path);
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// True when `pid` no longer runs (gone, or a zombie not yet collected).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  // A missing /proc entry means the process is gone; the third field is the state letter, and Z
  // marks a zombie.
  if (!(stat >> pid_field >> name >> state)) return true;
  return state == "Z";
}

// The cases show the status rules: an exit code is kept as it is and a killing signal is negated
// (-9, -15). CR LF and a lone CR become newlines, an invalid byte becomes the replacement
// character, and arguments reach the program verbatim with no shell parsing.
TEST(Run, ExitStatusOutputsAndSignals) {
  const struct {
    Args argv;
    int returncode;
    std::string out;
    std::string err;
  } cases[] = {
      {{"true"}, 0, "", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {{"sh", "-c", "echo before; kill -9 $$"}, -9, "before\n", ""},
      {{"sh", "-c", "kill -TERM $$"}, -15, "", ""},
      {{"printf", "a\r\nb\rc\r\n"}, 0, "a\nb\nc\n", ""},
      {{"printf", "ok \\377\\n"}, 0, "ok \xEF\xBF\xBD\n", ""},
      {{"sh", "-c", "printf '%s|' \"$@\"", "sh", "", "a b", "'q'", "$HOME"}, 0, "|a b|'q'|$HOME|", ""},
  };
  for (const auto& c : cases) {
    // 60 s is far beyond any case, so timed_out false shows that each case ended on its own.
    const RunOutcome outcome = detail::run(c.argv, 60s);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.returncode, c.returncode) << c.argv.back();
    EXPECT_EQ(outcome.stdout_text, c.out) << c.argv.back();
    EXPECT_EQ(outcome.stderr_text, c.err) << c.argv.back();
  }
}

TEST(Run, ReadsBothPipesAtOnce) {
  // Standard error is filled first: reading the pipes one after the other
  // would leave the program blocked on a full pipe.
  const RunOutcome outcome = detail::run(
      {"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o"}, 120s);
  EXPECT_EQ(outcome.returncode, 0);
  // Exact lengths show that no byte was lost across the many chunked reads of both pipes.
  EXPECT_EQ(outcome.stderr_text, std::string(1000000, 'e'));
  EXPECT_EQ(outcome.stdout_text, std::string(2000000, 'o'));
}

// The shell writes the pid of its background sleep to a file, prints on both streams, then waits.
// After the 1 s time-out, the output already printed must be kept, and the sleep, which is in the
// same group, must die.
TEST(Run, TimeOutKillsTheGroupAndKeepsOutputSoFar) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  const RunOutcome outcome = detail::run(
      {"sh", "-c", "sleep 300 & echo $! > \"$1\"; echo partial; echo oops >&2; wait", "sh", pid_file.string()}, 1s);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.returncode, -1);
  EXPECT_EQ(outcome.stdout_text, "partial\n");
  EXPECT_EQ(outcome.stderr_text, "oops\n");

  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  bool ended = false;
  // has_ended counts a zombie as ended, because the killed grandchild may linger until it is
  // collected.
  for (int attempt = 0; attempt < 500 && !ended; ++attempt) {
    ended = has_ended(grandchild);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the background process of the timed-out program still runs";
}

TEST(Run, TimeOutDoesNotWaitForADescendantThatLeftTheGroup) {
  // The descendant starts a session of its own, so the group kill misses it,
  // and it keeps both pipes open. The run must end anyway.
  testing::TempDir dir;
  const auto pid_file = dir.path() / "escaped.pid";
  // setsid puts the inner shell in a new session and group; it writes its own pid and then becomes
  // sleep 300, so the pid file names the process that holds the pipes.
  const RunOutcome outcome = detail::run(
      {"sh", "-c", "setsid sh -c 'echo $$ > \"$1\"; exec sleep 300' sh \"$1\" & echo started; exec sleep 300", "sh",
       pid_file.string()},
      1s);
  const pid_t escaped = read_pid(pid_file);
  ASSERT_GT(escaped, 0);
  // The run has returned while the descendant still holds the pipes.
  EXPECT_FALSE(has_ended(escaped));
  ::kill(escaped, SIGKILL);
  // stdout holds only the outer shell's line, since the escaped process wrote its pid to the file.
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.stdout_text, "started\n");
}

// Waits (bounded) until every pid has ended.
bool all_end(const std::vector<pid_t>& pids) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (std::all_of(pids.begin(), pids.end(), has_ended)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads whitespace-separated integers and stops at the first token that is not a number.
std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// The canceller waits 300 ms so that the program can print its pids first. The 600 s time-out
// means that timed_out false shows the cancellation ended each run: through SIGKILL after
// STOP_GRACE when SIGTERM is ignored, or through run's extra group kill when a member outlives the
// program.
TEST(Run, CancellationEndsTheWholeGroupEvenWhenItIgnoresSigterm) {
  // Each program prints its pids, then waits far longer than the test.
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"the program itself", "echo $$; exec sleep 600"},
      {"a background process", "echo $$; sleep 600 & echo $!; wait"},
      {"SIGTERM ignored", "trap '' TERM; echo $$; sleep 600 & echo $!; wait; sleep 600"},
      // The program ends on SIGTERM and its output pipes close, while a
      // member that ignores SIGTERM and writes elsewhere lives on.
      {"a member that outlives the program",
       "(trap '' TERM; exec sleep 600) >/dev/null 2>&1 </dev/null & echo $!; echo $$; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cancellation cancellation;
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancellation.cancel();
    });
    const RunOutcome outcome = detail::run({"bash", "-c", c.script}, 600s, StdinMode::Null, &cancellation);
    canceller.join();
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_FALSE(outcome.timed_out);
    const auto pids = pids_in(outcome.stdout_text);
    EXPECT_FALSE(pids.empty()) << outcome.stdout_text;
    // Every printed pid, the program's and its descendants', must have ended within about five
    // seconds.
    EXPECT_TRUE(all_end(pids)) << outcome.stdout_text;
    EXPECT_FALSE(to_command_result(outcome, "x", COMMAND_TIMED_OUT).ok);
  }
  // Cancelled before the start: the program is ended at once.
  Cancellation cancelled;
  cancelled.cancel();
  // With the switch already set, run's first check sends SIGTERM right after the start; sleep ends
  // on it, so the status is -15.
  const RunOutcome outcome = detail::run({"sleep", "600"}, std::nullopt, StdinMode::Null, &cancelled);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.returncode, -SIGTERM);
}

// A 1 MiB bound instead of the default lets yes cross it quickly; the other stream carries the pid
// used to check that the group died.
TEST(Run, OutputPastTheBoundKillsTheGroupAndKeepsWhatCameBefore) {
  constexpr std::size_t LIMIT = 1024 * 1024;
  // Each program prints its pid on one stream and floods the other.
  const struct {
    const char* script;
    bool floods_stderr;
    const char* start;
  } cases[] = {
      {"echo $$ >&2; exec yes", false, "y\ny\ny\n"},
      {"echo $$; yes 0123456789 >&2", true, "0123456789\n0123456789\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunOutcome outcome = detail::run({"bash", "-c", c.script}, 600s, StdinMode::Null, nullptr, LIMIT);
    EXPECT_TRUE(outcome.output_exceeded);
    EXPECT_FALSE(outcome.timed_out);
    const std::string& flooded = c.floods_stderr ? outcome.stderr_text : outcome.stdout_text;
    const std::string& other = c.floods_stderr ? outcome.stdout_text : outcome.stderr_text;
    // run may read up to 16 chunks past the bound before it stops, then trims the stream back to
    // exactly LIMIT.
    EXPECT_EQ(flooded.size(), LIMIT);
    EXPECT_TRUE(flooded.starts_with(c.start));
    EXPECT_TRUE(all_end(pids_in(other))) << other;

    // In either case stderr ends with a newline and the limit line; the newline is added only when
    // the kept text lacks one.
    const CommandResult result = to_command_result(std::move(outcome), "x", COMMAND_TIMED_OUT);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.returncode, -1);
    EXPECT_TRUE(result.stderr_text.ends_with("\n" + std::string(OUTPUT_LIMIT_EXCEEDED)));
  }
}

// touch would create the marker if it were started; zero and negative time-outs must both report
// timed_out without starting anything.
TEST(Run, ExpiredTimeOutDoesNotStartTheProgram) {
  testing::TempDir dir;
  const auto marker = dir.path() / "started";
  for (auto timeout : {0ms, -1000ms}) {
    const RunOutcome outcome = detail::run({"touch", marker.string()}, timeout);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.returncode, -1);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Run, ProgramsThatCannotStartAreErrors) {
  EXPECT_THROW(detail::run({"norvane-no-such-program"}, 10s), std::system_error);
  EXPECT_THROW(detail::run({}, 10s), std::invalid_argument);
  // The explicit length 3 keeps the embedded NUL, which a C string would end at.
  EXPECT_THROW(detail::run({"echo", std::string("a\0b", 3)}, 10s), std::invalid_argument);
  // One argument beyond the kernel's limit for a single argument.
  EXPECT_THROW(detail::run({"sh", "-c", std::string(20 * 1024 * 1024, 'x')}, 10s), std::system_error);
}

// A harness that must never start a program answers every run itself; the
// runner still checks each argument list first, and an expired time-out
// never reaches the stand-in.
TEST(Run, AStandInAnswersInsteadOfAProgram) {
  static std::vector<Args> seen;
  static std::vector<std::optional<std::chrono::milliseconds>> timeouts;
  seen.clear();
  timeouts.clear();
  testing::TempDir dir;
  const auto marker = dir.path() / "started";
  detail::set_run_stand_in([](const Args& argv, std::optional<std::chrono::milliseconds> timeout) {
    seen.push_back(argv);
    timeouts.push_back(timeout);
    return RunOutcome{false, 3, "out", "err"};
  });
  const RunOutcome outcome = detail::run({"touch", marker.string()}, 2s);
  const CommandResult result = run_on_loop(run_subprocess({"touch", marker.string()}, 5s));
  EXPECT_TRUE(detail::run({"touch", marker.string()}, 0ms).timed_out);
  EXPECT_THROW(detail::run({"echo", std::string("a\0b", 3)}, 10s), std::invalid_argument);
  detail::set_run_stand_in(nullptr);

  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(outcome.returncode, 3);
  EXPECT_EQ(outcome.stdout_text, "out");
  EXPECT_EQ(result.returncode, 3);
  EXPECT_EQ(result.stderr_text, "err");
  EXPECT_EQ(seen, (std::vector<Args>{{"touch", marker.string()}, {"touch", marker.string()}}));
  EXPECT_EQ(timeouts, (std::vector<std::optional<std::chrono::milliseconds>>{2s, 5s}));
  EXPECT_EQ(detail::run_stand_in(), nullptr);
  EXPECT_EQ(detail::run({"true"}, 10s).returncode, 0);
}

TEST(Run, NullInputAnswersQuestionsWithEndOfFile) {
  const RunOutcome outcome =
      detail::run({"sh", "-c", "read answer; echo \"[$answer] $?\""}, std::nullopt, StdinMode::Null);
  // read fails at end of file with status 1 and leaves answer empty, which gives "[] 1".
  EXPECT_EQ(outcome.stdout_text, "[] 1\n");
}

TEST(Run, OnlyStandardStreamsAreInherited) {
  // A descriptor without close-on-exec, numbered well above what ls opens.
  const int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor at or above 100, without close-on-exec.
  const int leaked = ::fcntl(opened, F_DUPFD, 100);
  ::close(opened);
  ASSERT_GE(leaked, 100);
  const RunOutcome outcome = detail::run({"sh", "-c", "ls /proc/self/fd"}, 10s);
  ::close(leaked);
  // With output to a pipe, ls prints one name per line, so a leaked descriptor would appear
  // between newlines.
  EXPECT_EQ(outcome.stdout_text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << outcome.stdout_text;
}

TEST(CommandResult, RecordForms) {
  const auto finished = to_command_result({false, 2, "o\n", "e\n"}, "cmd", COMMAND_TIMED_OUT);
  EXPECT_EQ(json::dump_wire(finished.to_json()),
            R"({"ok":false,"returncode":2,"stdout":"o\n","stderr":"e\n","command":"cmd"})");
  EXPECT_TRUE(to_command_result({false, 0, "", ""}, "", COMMAND_TIMED_OUT).ok);

  // On a time-out with empty stderr the record takes the time-out text; when stderr has text, as
  // in spoke, the program's own text is kept and returncode is still -1.
  const auto silent = to_command_result({true, 0, "so far", ""}, "cmd", COMMAND_TIMED_OUT).to_json();
  EXPECT_EQ(silent, (json::Json{{"ok", false}, {"returncode", -1}, {"stdout", "so far"},
                                {"stderr", "Command timed out"}, {"command", "cmd"}}));
  const auto spoke = to_command_result({true, 0, "", "partial err"}, "cmd", COMMAND_TIMED_OUT);
  EXPECT_EQ(spoke.stderr_text, "partial err");
  EXPECT_EQ(spoke.returncode, -1);
}

TEST(RunSubprocess, QuotedCommandLineAndTimeOutText) {
  const CommandResult done = run_on_loop(run_subprocess({"sh", "-c", "echo hi"}));
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.stdout_text, "hi\n");
  EXPECT_EQ(done.command, "sh -c 'echo hi'");

  // 300 ms is far under the 30 s sleep, so the record takes the time-out form.
  const CommandResult late = run_on_loop(run_subprocess({"sleep", "30"}, 300ms));
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.returncode, -1);
  EXPECT_EQ(late.stderr_text, "Command timed out");
  EXPECT_EQ(late.command, "sleep 30");
}

// Both coroutines share one single-threaded loop: if run_subprocess blocked the loop's thread, the
// 10 ms timer could not fire during sleep 0.5 and ticks would stay zero.
TEST(RunSubprocess, LoopKeepsRunningWhileTheProgramRuns) {
  boost::asio::io_context loop;
  bool done = false;
  int ticks = 0;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        Args argv = {"sleep", "0.5"};
        co_await run_subprocess(std::move(argv));
        done = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(loop);
        while (!done) {
          timer.expires_after(10ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          if (!done) ++ticks;
        }
      },
      boost::asio::detached);
  loop.run();
  EXPECT_TRUE(done);
  EXPECT_GT(ticks, 0);
}

}  // namespace
}  // namespace norvane::process
