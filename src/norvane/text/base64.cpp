#include "norvane/text/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "norvane/text/large_text.h"

namespace norvane::text {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t SKIP = -1;
constexpr std::int8_t PAD = -2;
constexpr std::int8_t NON_ASCII = -3;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x80 ? SKIP : NON_ASCII;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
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

// Twelve bits of input at a time: PAIRS[v] holds the two characters of the
// 12-bit value v in the order they are written.
constexpr std::array<std::uint16_t, 4096> make_pair_table() {
  std::array<std::uint16_t, 4096> table{};
  for (std::size_t v = 0; v < table.size(); ++v) {
    const auto first = static_cast<unsigned char>(ALPHABET[v >> 6]);
    const auto second = static_cast<unsigned char>(ALPHABET[v & 63]);
    table[v] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | second << 8)
                                                          : static_cast<std::uint16_t>(first << 8 | second);
  }
  return table;
}

constexpr auto PAIRS = make_pair_table();

std::uint64_t load_big_endian64(const unsigned char* in) {
  std::uint64_t word;
  std::memcpy(&word, in, sizeof word);
  return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
}

/// Encodes `size` bytes (any number) to `out`, which has room for their
/// encoding; returns the end of what was written.
char* encode(const unsigned char* in, std::size_t size, char* out) {
  // Six bytes (eight characters) per step, read as one 64-bit word, so the
  // last step needs two bytes beyond its six.
  while (size >= 8) {
    const std::uint64_t word = load_big_endian64(in);
    const std::uint16_t pairs[4] = {PAIRS[(word >> 52) & 0xFFF], PAIRS[(word >> 40) & 0xFFF],
                                    PAIRS[(word >> 28) & 0xFFF], PAIRS[(word >> 16) & 0xFFF]};
    std::memcpy(out, pairs, sizeof pairs);
    in += 6;
    size -= 6;
    out += 8;
  }
  for (; size >= 3; in += 3, size -= 3, out += 4) {
    const std::uint32_t group = static_cast<std::uint32_t>(in[0]) << 16 | static_cast<std::uint32_t>(in[1]) << 8 | in[2];
    const std::uint16_t pairs[2] = {PAIRS[group >> 12], PAIRS[group & 0xFFF]};
    std::memcpy(out, pairs, sizeof pairs);
  }
  if (size > 0) {
    const std::uint32_t group = static_cast<std::uint32_t>(in[0]) << 16 | (size == 2 ? static_cast<std::uint32_t>(in[1]) << 8 : 0);
    *out++ = ALPHABET[group >> 18];
    *out++ = ALPHABET[(group >> 12) & 63];
    *out++ = size == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  resize_large(out, start + base64_encoded_size(bytes.size()));
  encode(bytes_of(bytes), bytes.size(), out.data() + start);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void Base64Encoder::add(std::string_view bytes) {
  if (waiting_size_ > 0) {
    const std::size_t take = std::min(bytes.size(), 3 - waiting_size_);
    std::memcpy(waiting_ + waiting_size_, bytes.data(), take);
    waiting_size_ += take;
    bytes.remove_prefix(take);
    if (waiting_size_ < 3) return;
    base64_append(*out_, std::string_view(waiting_, 3));
    waiting_size_ = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  base64_append(*out_, bytes.substr(0, whole));
  bytes.remove_prefix(whole);
  std::memcpy(waiting_, bytes.data(), bytes.size());
  waiting_size_ = bytes.size();
}

void Base64Encoder::finish() {
  base64_append(*out_, std::string_view(waiting_, waiting_size_));
  waiting_size_ = 0;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  reserve_large(out, text.size() / 4 * 3 + 3);
  Base64Decoder decoder;
  decoder.decode(text, out);
  decoder.finish(out);
  return out;
}

std::size_t detail::base64_decode_groups(std::string_view text, char* out) noexcept {
  const unsigned char* in = bytes_of(text);
  const unsigned char* const end = in + text.size();
  const auto group = [](const unsigned char* c) { return WORD[0][c[0]] | WORD[1][c[1]] | WORD[2][c[2]] | WORD[3][c[3]]; };
  // Two groups per step, their six bytes stored as one 64-bit word (two
  // bytes beyond them are written and then overwritten, or left in the room).
  while (end - in >= 8) {
    const std::uint32_t first = group(in);
    const std::uint32_t second = group(in + 4);
    if (((first | second) & NOT_ALPHABET) != 0) break;
    const std::uint64_t six = (static_cast<std::uint64_t>(first) << 24 | second) << 16;
    const std::uint64_t stored = std::endian::native == std::endian::little ? __builtin_bswap64(six) : six;
    std::memcpy(out, &stored, sizeof stored);
    in += 8;
    out += 6;
  }
  while (end - in >= 4) {
    const std::uint32_t word = group(in);
    if ((word & NOT_ALPHABET) != 0) break;
    out[0] = static_cast<char>(word >> 16);
    out[1] = static_cast<char>(word >> 8);
    out[2] = static_cast<char>(word);
    in += 4;
    out += 3;
  }
  return static_cast<std::size_t>(in - bytes_of(text));
}

void Base64Decoder::decode(std::string_view piece, std::string& out) {
  const std::size_t start = out.size();
  // Room for every group this piece can complete, and the two bytes that the
  // group decoder may write beyond; trimmed at the end.
  resize_large(out, start + (piece.size() + static_cast<std::size_t>(count_)) / 4 * 3 + 2);
  char* to = out.data() + start;
  while (!piece.empty()) {
    // Between groups whole groups go at once; anything else (a blank,
    // padding, a fault) goes through decode_one.
    if (path_ == Base64Path::Regular && count_ == 0 && padding_ == 0) {
      const std::size_t decoded = detail::base64_decode_groups(piece, to);
      to += decoded / 4 * 3;
      piece.remove_prefix(decoded);
      if (piece.empty()) break;
    }
    to = decode_one(static_cast<unsigned char>(piece.front()), to);
    piece.remove_prefix(1);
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
  *this = Base64Decoder(path_);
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
