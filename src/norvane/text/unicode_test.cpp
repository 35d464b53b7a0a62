/*
 * Tests the UTF-8 helpers. It covers line-end conversion and replacement in decode_output,
 * replacement without line-end changes in replace_invalid_utf8, acceptance and rejection in
 * is_utf8, case mapping, and trimming. Ill-formed input yields one U+FFFD per maximal subpart, so
 * the number of replacements shows how each sequence was split.
 */
#include "norvane/text/unicode.h"

#include <gtest/gtest.h>

namespace norvane::text {
namespace {

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// Concatenates the parts, so an expected string can place FFFD between plain pieces.
std::string with_replacements(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

TEST(DecodeOutput, EndsOfLine) {
  EXPECT_EQ(decode_output("a\r\nb\r\n"), "a\nb\n");
  EXPECT_EQ(decode_output("a\rb\r"), "a\nb\n");
  // A lone CR followed by CR LF gives two LFs: the single CR and the pair each count once.
  EXPECT_EQ(decode_output("a\r\r\nb"), "a\n\nb");
  // A multibyte character before CR LF is valid, so this takes the in-place rewrite rather than
  // rebuild.
  EXPECT_EQ(decode_output("\xC3\xA9\r\n"), "\xC3\xA9\n");
  EXPECT_EQ(decode_output("plain\n"), "plain\n");
}

TEST(DecodeOutput, IllFormedSequencesBecomeReplacementCharacters) {
  // E0 80 AF gives three replacements because E0 accepts only A0..BF next. E0 alone is one maximal
  // subpart, and 80 and AF are one each. F4 90 80 80 fails at its second byte the same way, giving
  // four.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"ok \xFF end", with_replacements({"ok ", FFFD, " end"})},
      // A lone continuation byte, a lead byte without its continuation.
      {"\x80", std::string(FFFD)},
      {"\xC3" "A", with_replacements({FFFD, "A"})},
      // Overlong forms and surrogates are ill-formed.
      {"\xC0\xAF", with_replacements({FFFD, FFFD})},
      {"\xE0\x80\xAF", with_replacements({FFFD, FFFD, FFFD})},
      {"\xED\xA0\x80", with_replacements({FFFD, FFFD, FFFD})},
      {"\xF4\x90\x80\x80", with_replacements({FFFD, FFFD, FFFD, FFFD})},
      // A prefix of a valid sequence counts once: output cut off mid-character.
      {"ab\xE2\x82", with_replacements({"ab", FFFD})},
      {"\xF0\x9F\x98" "x", with_replacements({FFFD, "x"})},
      // Invalid bytes and carriage returns together.
      {"\xFF\r\n", with_replacements({FFFD, "\n"})},
      // Valid four-byte character stays.
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // PrintToString shows the bytes of a failing case in escaped form.
  for (const auto& c : cases) EXPECT_EQ(decode_output(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(ReplaceInvalidUtf8, ReplacesLikeDecodeOutputButKeepsEndsOfLine) {
  EXPECT_EQ(replace_invalid_utf8("a\r\nb\r"), "a\r\nb\r");
  EXPECT_EQ(replace_invalid_utf8("\xF0\x9F\x98\x80 ok"), "\xF0\x9F\x98\x80 ok");
  // A bad byte before CR LF and a cut-off sequence at the end: only the bad parts change, and CR
  // LF stays.
  EXPECT_EQ(replace_invalid_utf8("ok \xFF\r\nab\xE2\x82"), with_replacements({"ok ", FFFD, "\r\nab", FFFD}));
  EXPECT_EQ(replace_invalid_utf8("\xC0\xAF"), with_replacements({FFFD, FFFD}));
}

TEST(IsUtf8, OnlyWellFormedSequences) {
  // Includes the highest code point F4 8F BF BF and U+FFFF, both valid, and e followed by a
  // combining accent, which is two code points.
  for (const std::string_view text : {"", "plain", "r\xC3\xA9sum\xC3\xA9", "e\xCC\x81", "\xE6\x97\xA5\xE6\x9C\xAC",
                                      "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF"}) {
    EXPECT_TRUE(is_utf8(text)) << testing::PrintToString(std::string(text));
  }
  // Surrogate halves alone or paired, an F8 five-byte form, a value above U+10FFFF and a trailing
  // cut-off sequence are all rejected.
  for (const std::string_view text : {"\xFF", "a\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                      // a surrogate pair encoded one half at a time (CESU-8)
                                      "\xED\xA0\xBD\xED\xB8\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
                                      "ok\xE2\x82"}) {
    EXPECT_FALSE(is_utf8(text)) << testing::PrintToString(std::string(text));
  }
}

TEST(ToLower, DefaultMappingWithDottedCapitalI) {
  EXPECT_EQ(to_lower("Cluster A"), "cluster a");
  // Exercises the U+0130 expansion, which adds a combining dot after i.
  EXPECT_EQ(to_lower("\xC4\xB0stanbul"), "i\xCC\x87stanbul");   // U+0130
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");    // ΣΑ
  EXPECT_EQ(to_lower("\xE1\xBA\x9E"), "\xC3\x9F");                // ẞ -> ß
  // The Kelvin sign maps to ASCII k, so the three input bytes become one.
  EXPECT_EQ(to_lower("\xE2\x84\xAA"), "k");                       // Kelvin sign
  // Control characters have no case and pass through unchanged.
  EXPECT_EQ(to_lower("x\x01y"), "x\x01y");
}

TEST(WhiteSpace, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n u123 \r\x0B\x0C"), "u123");
  // NBSP and U+3000 are Zs, U+2028 is bidi class WS and U+0085 is class B, so all are trimmed.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8\xC2\x85"), "x y");  // NBSP, U+3000, U+2028, U+0085
  EXPECT_EQ(trim_white_space("\x1C\x1D\x1E\x1Fz"), "z");
  // Zero-width space is neither Zs nor bidi class WS, B or S, so it stays.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bz"), "\xE2\x80\x8Bz");  // zero-width space is not white space
  // An em space alone between ASCII blanks trims to the empty string.
  EXPECT_EQ(trim_white_space("  \xE2\x80\x83 "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace norvane::text
