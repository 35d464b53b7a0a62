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
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted) << c.word;
}

TEST(ShellQuote, CommandLine) {
  EXPECT_EQ(quote_command_line({}), "");
  EXPECT_EQ(quote_command_line({"ssh", "-p", "22", "", "echo hi"}), "ssh -p 22 '' 'echo hi'");
}

}  // namespace
}  // namespace norvane::text
