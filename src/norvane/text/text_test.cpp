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

}  // namespace
}  // namespace norvane::text
