#include "norvane/text/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace norvane::text {
namespace {

constexpr std::int8_t SKIP = -1;
constexpr std::int8_t PAD = -2;
constexpr std::int8_t NON_ASCII = -3;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x80 ? SKIP : NON_ASCII;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  table['='] = PAD;
  return table;
}

constexpr auto DECODE = make_decode_table();

// A group of four characters decoded at once: WORD[i][c] is the value of `c`
// as the group's i-th character, shifted into place; a character outside the
// alphabet sets NOT_ALPHABET instead.
constexpr std::uint32_t NOT_ALPHABET = 0x8000'0000;

constexpr std::array<std::array<std::uint32_t, 256>, 4> make_word_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (int position = 0; position < 4; ++position) {
    for (int c = 0; c < 256; ++c) {
      const std::int8_t value = DECODE[static_cast<std::size_t>(c)];
      tables[static_cast<std::size_t>(position)][static_cast<std::size_t>(c)] =
          value < 0 ? NOT_ALPHABET : static_cast<std::uint32_t>(value) << (6 * (3 - position));
    }
  }
  return tables;
}

constexpr auto WORD = make_word_tables();

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // EVP_EncodeBlock ends each slice with a NUL: the next slice overwrites it,
  // and the last one lands on the string's own terminator.
  out.resize(start + base64_encoded_size(bytes.size()));
  // EVP_EncodeBlock takes an int length: encode in slices well below it.
  constexpr std::size_t SLICE = 3 * 1024 * 1024;
  std::size_t written = start;
  for (std::size_t offset = 0; offset < bytes.size(); offset += SLICE) {
    const std::size_t length = std::min(SLICE, bytes.size() - offset);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + offset), static_cast<int>(length)));
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  Base64Decoder decoder;
  decoder.decode(text, out);
  decoder.finish(out);
  return out;
}

void Base64Decoder::decode(std::string_view piece, std::string& out) {
  const std::size_t start = out.size();
  // Room for every group this piece can complete; trimmed at the end.
  out.resize(start + (piece.size() + static_cast<std::size_t>(count_)) / 4 * 3);
  char* to = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
  const auto* const end = in + piece.size();
  while (in != end) {
    // Between groups, whole groups of four alphabet characters at a time;
    // anything else (a blank, padding, a fault) goes through decode_one.
    if (count_ == 0 && padding_ == 0) {
      while (end - in >= 4) {
        const std::uint32_t word = WORD[0][in[0]] | WORD[1][in[1]] | WORD[2][in[2]] | WORD[3][in[3]];
        if ((word & NOT_ALPHABET) != 0) break;
        to[0] = static_cast<char>(word >> 16);
        to[1] = static_cast<char>(word >> 8);
        to[2] = static_cast<char>(word);
        to += 3;
        in += 4;
      }
      if (in == end) break;
    }
    to = decode_one(*in++, to);
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

char* Base64Decoder::decode_one(unsigned char c, char* out) {
  const std::int8_t value = DECODE[c];
  if (value == SKIP) return out;
  if (value == NON_ASCII) throw Base64Error("text holds a non-ASCII character");
  if (value == PAD) {
    // Padding completes a group that has two or three characters.
    if (count_ < 2 || count_ + padding_ >= 4) throw Base64Error("padding in the wrong place");
    ++padding_;
    return out;
  }
  if (padding_ > 0) throw Base64Error("characters after the padding");
  group_ = (group_ << 6) | static_cast<std::uint32_t>(value);
  if (++count_ == 4) {
    *out++ = static_cast<char>(group_ >> 16);
    *out++ = static_cast<char>(group_ >> 8);
    *out++ = static_cast<char>(group_);
    group_ = 0;
    count_ = 0;
  }
  return out;
}

void Base64Decoder::finish(std::string& out) {
  const std::uint32_t group = group_;
  const int count = count_;
  const int padding = padding_;
  *this = Base64Decoder();
  if (count == 0) return;
  if (count + padding != 4) throw Base64Error("the last group is incomplete or lacks its padding");
  if (count == 2) {
    out.push_back(static_cast<char>(group >> 4));
  } else {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
}

}  // namespace norvane::text
