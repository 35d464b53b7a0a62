#include "norvane/text/base64.h"

#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

TEST(Base64, EncodesEveryLengthAsOpenSslDoes) {
  // The encoder takes six bytes per step and then groups of three: every
  // length up to a few steps meets each way its end can fall.
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    std::string reference(base64_encoded_size(size) + 1, '\0');
    reference.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                                              reinterpret_cast<const unsigned char*>(bytes.data()),
                                                              static_cast<int>(size))));
    EXPECT_EQ(base64_encode(bytes), reference) << size;
    EXPECT_EQ(base64_decode(reference), bytes) << size;
  }
}

TEST(Base64, AnEncoderFedInPiecesOfAnyLengthEqualsOneEncoding) {
  const std::string bytes = random_bytes(1000, 3);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{7}, std::size_t{300},
                                  std::size_t{1000}}) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{998}, std::size_t{1000}}) {
      std::string text;
      Base64Encoder encoder(text);
      for (std::size_t at = 0; at < size; at += piece) encoder.add(std::string_view(bytes).substr(at, std::min(piece, size - at)));
      encoder.finish();
      EXPECT_EQ(text, base64_encode(bytes.substr(0, size))) << size << " bytes in pieces of " << piece;
    }
  }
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

std::optional<std::string> decoded(std::string_view text, Base64Path path) {
  Base64Decoder decoder(path);
  std::string out;
  try {
    decoder.decode(text, out);
    decoder.finish(out);
  } catch (const Base64Error&) {
    return std::nullopt;
  }
  return out;
}

TEST(Base64, RegularPathDecodesAsTheCarefulOne) {
  // Runs of whole groups go eight characters at a time: a character that
  // breaks them, put at each place of a long text in turn, must be seen
  // wherever it falls in a step.
  const std::string plain = base64_encode(random_bytes(30, 5));  // 40 characters, no padding
  const std::string_view breakers[] = {"\n", " ", "=", "==", "*", "\xc3\xa9", "Zg==", std::string_view("\0", 1)};
  for (const std::string_view breaker : breakers) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + std::string(breaker) + plain.substr(at);
      const auto careful = decoded(text, Base64Path::Careful);
      EXPECT_EQ(decoded(text, Base64Path::Regular), careful) << text;
      if (breaker == "\n" || breaker == " " || breaker == "*") {
        EXPECT_EQ(careful, random_bytes(30, 5)) << text;
      }
    }
  }
}

}  // namespace
}  // namespace norvane::text
