/*
 * Pins find_job_id with a table of sbatch outputs, and compares rsync_remote_shell and
 * rsync_remote_location with exact expected strings.
 */
#include "norvane/commands/transfer.h"

#include <gtest/gtest.h>

namespace norvane::commands {
namespace {

TEST(FindJobId, TakesTheLastWordOfTheFirstMatchingLine) {
  struct Case {
    const char* output;
    std::optional<std::string> job_id;
  };
  // The first matching line wins (7, not 8). The last word is taken even when it is not a number
  // ("halde", "job"), and even when the phrase sits inside a word. Different case or doubled
  // spacing does not match.
  const Case cases[] = {
      {"Submitted batch job 42\n", "42"},
      {"Submitted batch job 42", "42"},
      {"Submitted batch job 42 on cluster halde\n", "halde"},
      {"sbatch: warning: x\nSubmitted batch job 7\nSubmitted batch job 8\n", "7"},
      {"  >> Submitted batch job\t\t 99   \n", "99"},
      {"Submitted batch job\n", "job"},
      {"xSubmitted batch job17\n", "job17"},
      {"submitted batch job 5\n", std::nullopt},
      {"Submitted  batch job 5\n", std::nullopt},
      {"", std::nullopt},
      {"sbatch: error: Batch job submission failed\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_job_id(c.output), c.job_id) << c.output;
  }
}

TEST(RsyncRemoteShell, QuotesTheKeyPathAndAddsTheBatchOptions) {
  EXPECT_EQ(rsync_remote_shell("/home/a/.ssh/norvane/k", 2222),
            "ssh -i /home/a/.ssh/norvane/k -p 2222 -o BatchMode=yes -o IdentitiesOnly=yes "
            "-o StrictHostKeyChecking=accept-new");
  // The space and apostrophe force single quotes; the apostrophe is written by closing the quote,
  // adding a double-quoted "'", and reopening.
  EXPECT_EQ(rsync_remote_shell("/home/my user/it's", 22),
            "ssh -i '/home/my user/it'\"'\"'s' -p 22 -o BatchMode=yes -o IdentitiesOnly=yes "
            "-o StrictHostKeyChecking=accept-new");
}

TEST(RsyncRemoteLocation, BracketsHostsWithColons) {
  // The path is not quoted here, because it travels as one argv element.
  EXPECT_EQ(rsync_remote_location("u", "h.example", "/a b/"), "u@h.example:/a b/");
  EXPECT_EQ(rsync_remote_location("u", "::1", "x"), "u@[::1]:x");
  EXPECT_EQ(rsync_remote_location("u", "h", ""), "u@h:");
}

}  // namespace
}  // namespace norvane::commands
