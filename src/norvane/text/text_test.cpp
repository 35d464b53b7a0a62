/*
 * Table checks for trim_blanks and escape_controls: a terminal escape sequence, a forged line
 * start, an embedded NUL, C1 controls and multibyte characters that must survive.
 */
#include "norvane/text/text.h"

#include <gtest/gtest.h>

namespace norvane::text {
namespace {

TEST(Text, TrimBlanks) {
  EXPECT_EQ(trim_blanks(" \t\r\nABCDE-12345\n "), "ABCDE-12345");
  EXPECT_EQ(trim_blanks("   "), "");
  EXPECT_EQ(trim_blanks(""), "");
  EXPECT_EQ(trim_blanks("a b"), "a b");
}

TEST(Text, EscapeControls) {
  // The NUL case gives an explicit length of 8, because a string_view built from the literal alone
  // would stop at the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain \\ text", "plain \\ text"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\n[connector] forged\r\t", "a\\n[connector] forged\\r\\t"},
      {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"csi\xc2\x9b c1 end\xc2\x80", "csi\\x9b c1 end\\x80"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93", "caf\xc3\xa9 \xc2\xa0 \xe2\x9c\x93"},  // kept: é, NBSP, ✓
      {"lone \xc2", "lone \xc2"},
  };
  // The input text is printed on failure to identify the case.
  for (const auto& [text, expected] : cases) EXPECT_EQ(escape_controls(text), expected) << text;
}

}  // namespace
}  // namespace norvane::text
