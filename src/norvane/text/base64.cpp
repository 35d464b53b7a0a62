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
  std::uint32_t group = 0;
  int count = 0;    // alphabet characters in the current group
  int padding = 0;  // "=" seen in the current (final) group
  for (const char c : text) {
    const std::int8_t value = DECODE[static_cast<unsigned char>(c)];
    if (value == SKIP) continue;
    if (value == NON_ASCII) throw Base64Error("text holds a non-ASCII character");
    if (value == PAD) {
      // Padding completes a group that has two or three characters.
      if (count < 2 || count + padding >= 4) throw Base64Error("padding in the wrong place");
      ++padding;
      continue;
    }
    if (padding > 0) throw Base64Error("characters after the padding");
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 0) return out;
  if (count + padding != 4) throw Base64Error("the last group is incomplete or lacks its padding");
  if (count == 2) {
    out.push_back(static_cast<char>(group >> 4));
  } else {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

}  // namespace norvane::text
