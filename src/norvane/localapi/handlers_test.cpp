/*
 * Tests the command texts the handlers build: ssh arguments, rsync's remote shell, Slurm commands,
 * job-id parsing and the tail script. They are checked first as exact strings. The tail script is
 * then run by bash in a temporary directory with hostile and dash-leading names, checking its
 * printed output and that no marker file appears.
 */
#include "norvane/localapi/handlers.h"

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "norvane/text/quote.h"
#include "support/scoped_env.h"

namespace norvane::localapi {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST(LocalApiCommandsTest, SshArgumentListHasNoKeyOptions) {
  // quote_command_line quotes only the word that needs it, here the remote command with its space.
  EXPECT_EQ(text::quote_command_line(ssh_argv("h.example", "ann", 2222, "echo hi")),
            "ssh -p 2222 -o BatchMode=yes -o StrictHostKeyChecking=accept-new ann@h.example 'echo hi'");
  EXPECT_EQ(rsync_remote_shell(22), "ssh -p 22 -o BatchMode=yes -o StrictHostKeyChecking=accept-new");
}

TEST(LocalApiCommandsTest, SlurmCommandsQuoteTheirWord) {
  EXPECT_EQ(slurm_submit_command("/home/ann/job.sh"), "sbatch -- /home/ann/job.sh");
  // The apostrophe is written by closing the single quote, adding a double-quoted ', and
  // reopening.
  EXPECT_EQ(slurm_submit_command("my job's.sh"), R"(sbatch -- 'my job'"'"'s.sh')");
  // A leading dash needs no quoting, so only the "--" keeps it a script name.
  EXPECT_EQ(slurm_submit_command("-job.sh"), "sbatch -- -job.sh");
  EXPECT_EQ(slurm_status_command("42"),
            "squeue -j 42 -o '%.18i %.9P %.40j %.8u %.2t %.10M %.6D %R' || "
            "sacct -j 42 --format=JobID,JobName,State,Elapsed,ExitCode");
  // Everything after the id lands inside one single-quoted word, so the remote shell never runs
  // it.
  EXPECT_EQ(slurm_status_command("1; rm -rf ~"),
            "squeue -j '1; rm -rf ~' -o '%.18i %.9P %.40j %.8u %.2t %.10M %.6D %R' || "
            "sacct -j '1; rm -rf ~' --format=JobID,JobName,State,Elapsed,ExitCode");
  EXPECT_EQ(slurm_cancel_command("$(id)"), "scancel -- '$(id)'");
  EXPECT_EQ(slurm_cancel_command("--user=ann"), "scancel -- --user=ann");
}

TEST(LocalApiCommandsTest, JobIdIsTheLastWordOfTheFirstSubmittedLine) {
  struct Case {
    const char* output;
    std::optional<std::string> jobid;
  };
  // Each case shows one rule. Leading blanks are trimmed, and the first matching line wins (7, not
  // 8). The last word is taken even when it is not a number ("halde"), or is "job" itself. The
  // match is case-sensitive.
  const Case cases[] = {
      {"Submitted batch job 4242\n", "4242"},
      {"warning: x\n  Submitted batch job 7 \t\nSubmitted batch job 8\n", "7"},
      {"sbatch: Submitted batch job 12 on cluster halde\n", "halde"},
      {"Submitted batch job", "job"},
      {"", std::nullopt},
      {"sbatch: error: Unable to open file\n", std::nullopt},
      {"submitted batch job 5\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_job_id(c.output), c.jobid) << c.output;
}

TEST(LocalApiCommandsTest, TailScriptLaysOutBothBranches) {
  EXPECT_EQ(tail_log_script("/tmp/a b.log", 120),
            "\n"
            "if [ -f '/tmp/a b.log' ]; then\n"
            "    echo \"[connector] file: \"'/tmp/a b.log'\n"
            "    echo \"--- tail ---\"\n"
            "    tail -n 120 -- '/tmp/a b.log'\n"
            "else\n"
            "    echo \"[connector] log file not found: \"'/tmp/a b.log'\n"
            "    parent=$(dirname -- '/tmp/a b.log')\n"
            "    echo \"[connector] parent directory:\"\n"
            "    ls -lah -- \"$parent\" 2>/dev/null || true\n"
            "fi\n");
  // Each pair is asked and then used: 0 and -5 rise to 1, and 10000 falls to 500.
  const std::pair<int, int> clamps[] = {{0, 1}, {-5, 1}, {1, 1}, {499, 499}, {500, 500}, {10000, 500}};
  for (auto [asked, used] : clamps) {
    EXPECT_NE(tail_log_script("f", asked).find("tail -n " + std::to_string(used) + " -- f\n"), std::string::npos) << asked;
  }
}

/// Runs `script` in bash in `dir` and gives its standard output.
std::string run_in_bash(const fs::path& dir, const std::string& script) {
  const fs::path file = dir / "script.sh";
  // The temporary stream is destroyed at the end of this statement, so the script is flushed to
  // disk before bash reads it.
  std::ofstream(file) << script;
  const fs::path out = dir / "out.txt";
  // stderr goes into out.txt too, so an error from tail or ls shows up in the compared text.
  const std::string command = "cd " + text::shell_quote(dir.string()) + " && bash script.sh > out.txt 2>&1";
  // A zero status needs bash's last command to succeed; the not-found branch ends in "|| true" for
  // this.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The script as the remote account's shell runs it: hostile names are printed
// literally and nothing in them runs.
TEST(LocalApiCommandsTest, TailScriptRunsNothingFromTheName) {
  testing::TempDir dir;
  const std::string hostile[] = {"a b.log",   "it's.log", "$(touch ran1).log", "`touch ran2`.log", "$HOME.log",
                                 "x\ntouch ran3\n.log", "\"; touch ran4; \".log", "-home.log", "--version"};
  for (const auto& name : hostile) {
    const std::string missing = run_in_bash(dir.path(), tail_log_script(name, 3));
    // The not-found line is compared up to the parent-directory line, so a name with embedded
    // newlines must still print literally.
    EXPECT_EQ(missing.substr(0, missing.find("\n[connector] parent directory:")),
              "[connector] log file not found: " + name);
    {
      // The file gets four lines, so asking for 2 must give exactly "three" and "four".
      std::ofstream(dir.path() / name) << "one\ntwo\nthree\nfour\n";
    }
    EXPECT_EQ(run_in_bash(dir.path(), tail_log_script(name, 2)),
              "[connector] file: " + name + "\n--- tail ---\nthree\nfour\n");
    // Removing the file lets the next name's not-found run start from absence.
    fs::remove(dir.path() / name);
  }
  // The markers are checked only after every name has run through both branches.
  for (const char* marker : {"ran1", "ran2", "ran3", "ran4"}) EXPECT_FALSE(fs::exists(dir.path() / marker)) << marker;
}

// A relative name that starts with "-", and a parent directory that does:
// both stay names for tail, dirname and ls.
TEST(LocalApiCommandsTest, TailScriptTakesDashNamesAsNames) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "-logs");
  std::ofstream(dir.path() / "-logs" / "kept.log") << "first\nsecond\n";
  // The dash-leading directory must reach tail as a path, giving the last line "second".
  EXPECT_EQ(run_in_bash(dir.path(), tail_log_script("-logs/kept.log", 1)),
            "[connector] file: -logs/kept.log\n--- tail ---\nsecond\n");
  const std::string missing = run_in_bash(dir.path(), tail_log_script("-logs/absent.log", 5));
  EXPECT_TRUE(missing.starts_with("[connector] log file not found: -logs/absent.log\n[connector] parent directory:\n"))
      << missing;
  // The listing of "-logs" must name kept.log, which shows dirname and ls took the path as a name.
  EXPECT_NE(missing.find("kept.log"), std::string::npos) << "listing of -logs: " << missing;
}

}  // namespace
}  // namespace norvane::localapi
