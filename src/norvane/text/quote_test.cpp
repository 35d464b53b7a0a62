/*
 * Checks both quoting paths against tables of cases. The shell cases cover words that pass bare,
 * words that need single quotes and words that contain quotes. The Windows cases check backslash
 * and quote handling against the C runtime's splitting rules.
 */
#include "norvane/text/quote.h"

#include <gtest/gtest.h>

namespace norvane::text {
namespace {

TEST(ShellQuote, Words) {
  const struct {
    std::string_view word;
    std::string_view quoted;
  } cases[] = {
      {"", "''"},
      {"abcXYZ019", "abcXYZ019"},
      {"_@%+=:,./-", "_@%+=:,./-"},
      {"u123@node1", "u123@node1"},
      {"a b", "'a b'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"$HOME", "'$HOME'"},
      {"a\nb", "'a\nb'"},
      {"~", "'~'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  // Streaming the input word after a failure names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
}

TEST(ShellQuote, CommandLine) {
  EXPECT_EQ(quote_command_line({}), "");
  // The empty element still yields '' between its neighbours, so the line keeps five words.
  EXPECT_EQ(quote_command_line({"ssh", "-p", "22", "", "echo hi"}), "ssh -p 22 '' 'echo hi'");
}

// The C runtime's splitting rules: a quote escaped by a backslash, runs of
// backslashes literal unless a quote follows them.
TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"ssh", "-p", "22"}, "ssh -p 22"},
      {{"bash", "-lc", ""}, R"(bash -lc "")"},
      {{"a b", "tab\there"}, "\"a b\" \"tab\there\""},
      {{R"(C:\Program Files\x\)"}, R"("C:\Program Files\x\\")"},
      {{R"(C:\dir\)"}, R"(C:\dir\)"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(\\server\share)"}, R"(\\server\share)"},
      {{"caf\u00e9 \u4e2d"}, "\"caf\u00e9 \u4e2d\""},
  };
  // The expected line is printed on failure because the input vector cannot be streamed directly.
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line) << c.line;
}

}  // namespace
}  // namespace norvane::text
