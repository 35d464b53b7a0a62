#include "norvane/text/base64.h"

#include <random>

#include <gtest/gtest.h>

namespace norvane::text {
namespace {

TEST(Base64, EncodesWithPaddingAndWithoutLineBreaks) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
  const std::string long_text = base64_encode(std::string(1000, 'x'));
  EXPECT_EQ(long_text.size(), base64_encoded_size(1000));
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

TEST(Base64, AppendingPiecesEqualsOneEncoding) {
  std::string bytes(10'000, '\0');
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<char>(random());
  std::string pieces;
  pieces.reserve(base64_encoded_size(bytes.size()));
  const char* room = pieces.data();
  base64_append(pieces, std::string_view(bytes).substr(0, 3 * 1111));
  base64_append(pieces, std::string_view(bytes).substr(3 * 1111));
  EXPECT_EQ(pieces, base64_encode(bytes));
  // Text reserved to the exact size is filled in place: a large encoding must
  // not be copied into a buffer twice its size for one byte more.
  EXPECT_EQ(pieces.data(), room);
  EXPECT_EQ(base64_decode(pieces), bytes);
}

TEST(Base64, DecodesAndSkipsCharactersOutsideTheAlphabet) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\nYmFy\r\n", "foobar"},
      {"  Zm 9v\tYm\n  Fy  ", "foobar"},
      {"Zm9v*Yg=#=!", "foob"},
      {"\n\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, RefusesBrokenText) {
  const std::string refused[] = {
      "Zm9v\xc3\xa9",  // non-ASCII
      "Zm8",           // missing pad
      "Zm9vY",         // lone trailing character
      "Zg=",           // one pad short
      "Zg===",         // one pad too many
      "Zm9v=",         // pad after a complete group
      "Z===",          // a group of one character
      "Zg==Zm9v",      // characters after the padding
      "=",
  };
  for (const auto& text : refused) {
    EXPECT_THROW(base64_decode(text), Base64Error) << text;
  }
}

std::string decode_in_pieces(std::string_view text, std::size_t piece_size) {
  Base64Decoder decoder;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += piece_size) decoder.decode(text.substr(at, piece_size), out);
  decoder.finish(out);
  return out;
}

TEST(Base64, PiecesOfAnyLengthDecodeLikeTheWholeText) {
  std::string bytes(3000, '\0');
  std::mt19937 random(11);
  for (auto& b : bytes) b = static_cast<char>(random());
  std::string wrapped = base64_encode(bytes.substr(0, 2999));  // ends in "="
  for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
  const std::pair<std::string, std::string> texts[] = {
      {"Zm9v YmFy\tYg==", "foobarb"},
      {"  Zm 9v\tYm\n  Fy  ", "foobar"},
      {wrapped, bytes.substr(0, 2999)},
  };
  for (const auto& [text, expected] : texts) {
    for (std::size_t size = 1; size <= 9; ++size) EXPECT_EQ(decode_in_pieces(text, size), expected) << size;
  }
  const std::string refused[] = {"Zm9vY", "Zg==Zm9v", "Zm9v=", "Zm9v\xc3\xa9Zm9v"};
  for (const auto& text : refused) {
    for (std::size_t size = 1; size <= 5; ++size) {
      EXPECT_THROW(decode_in_pieces(text, size), Base64Error) << text << " in pieces of " << size;
    }
  }
}

}  // namespace
}  // namespace norvane::text
