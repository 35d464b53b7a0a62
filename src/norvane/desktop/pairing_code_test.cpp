/*
 * Checks the two operations on pasted text by table. Normalising trims only the white space around
 * the text, and the shape test accepts exactly two groups of five allowed symbols, in either case,
 * once trimmed. Each row's input is streamed as the failure message, so a failing row names
 * itself.
 */
#include "norvane/desktop/pairing_code.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::desktop {
namespace {

// The no-break space in UTF-8; it is not ASCII white space, so the rows that use it show that
// trimming goes beyond the ASCII set.
constexpr std::string_view NBSP = "\u00A0";

TEST(NormalizePairingCode, TrimsUnicodeWhiteSpaceOnly) {
  const struct {
    std::string text;
    std::string normalized;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {std::string(NBSP) + "\u2003" + std::string(NBSP), ""},
      {"  ABCDE-FGHJK \n", "ABCDE-FGHJK"},
      {std::string(NBSP) + "abcde-fghjk\r\n" + std::string(NBSP), "abcde-fghjk"},
      // Inner characters and case stay; no hyphen is added.
      {" ab cd ", "ab cd"},
      {"ABCDEFGHJK", "ABCDEFGHJK"},
  };
  // The input text is printed on failure so that the failing row can be found among the cases.
  for (const auto& c : cases) EXPECT_EQ(normalize_pairing_code(c.text), c.normalized) << c.text;
}

TEST(LooksLikePairingCode, AcceptsOnlyTheWholeShapeInEitherCase) {
  const struct {
    std::string text;
    bool well_formed;
  } cases[] = {
      {"ABCDE-FGHJK", true},
      {"23456-789AB", true},
      {"abcde-fghjk", true},
      {"aBcDe-FgHjK", true},
      {" \tABCDE-FGHJK\n", true},
      {std::string(NBSP) + "abcde-fghjk\n", true},
      {"", false},
      {"   ", false},
      // Excluded symbols: I, O, 0, 1 (also in lower case).
      {"ABCDI-FGHJK", false},
      {"ABCDO-FGHJK", false},
      {"ABCD0-FGHJK", false},
      {"ABCD1-FGHJK", false},
      {"abcdi-fghjk", false},
      // Wrong structure.
      {"ABCDEFGHJKL", false},
      {"ABCDE-FGHJ-K", false},
      {"ABCD-FGHJKL", false},
      {"ABCDEF-GHJK", false},
      {"ABCDE-FGHJKL", false},
      {"ABCDE-FGHJ", false},
      {"ABCDE -FGHJK", false},
      {"ABC E-FGHJK", false},
      {"ABCDE\u2013FGHJK", false},
      {"x ABCDE-FGHJK", false},
      {"ABCDE-FGHJK\nABCDE-FGHJK", false},
      {"https://norvane.example/connect/?code=ABCDE-FGHJK", false},
      {"\xFF\xFE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_pairing_code(c.text), c.well_formed) << c.text;
}

// Megabyte inputs must be answered false rather than hang or throw.
TEST(LooksLikePairingCode, LargeTextIsRejected) {
  // The first has no hyphen at all; the second holds a valid code, but the trailing "x" survives
  // trimming, so the whole-string match fails.
  EXPECT_FALSE(looks_like_pairing_code(std::string(1 << 20, 'A')));
  EXPECT_FALSE(looks_like_pairing_code("ABCDE-FGHJK" + std::string(1 << 20, ' ') + "x"));
}

}  // namespace
}  // namespace norvane::desktop
