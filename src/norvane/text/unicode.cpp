/*
 * Validates and repairs UTF-8, with decode_one as the single decoder. decode_one reads one code
 * point by the Unicode well-formed byte ranges. decode_output, replace_invalid_utf8, is_utf8,
 * to_lower and trim_white_space each walk the text by the length it returns. rebuild is
 * decode_output's slower path, taken once a bad sequence is found. utf8proc supplies encoding,
 * case mapping and character properties.
 */
#include "norvane/text/unicode.h"

#include <cstddef>
#include <cstdint>

#include <utf8proc.h>

namespace norvane::text {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// On an invalid result, code_point is U+FFFD and length is at least one, so every caller's loop
// advances.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken; for an ill-formed sequence its maximal subpart
  bool valid;
};

// One code point of UTF-8 by the well-formed byte sequences of the Unicode
// standard (no overlong forms, no surrogates, nothing above U+10FFFF). An
// ill-formed sequence yields the length of its maximal valid prefix (at least
// one byte), so each such prefix is replaced by one U+FFFD.
Decoded decode_one(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // ASCII needs no range checks: one byte, its own value.
  if (lead < 0x80) return {lead, 1, true};

  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    value = lead & 0x0F;
    // 0xE0 needs a second byte of at least 0xA0 to rule out overlong forms, and 0xED caps it at
    // 0x9F so the surrogates U+D800..U+DFFF are refused.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    // 0xF0 starts its second byte at 0x90, which rules out overlong forms, and 0xF4 stops it at
    // 0x8F, which keeps values at or below U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    // 0x80..0xC1 and 0xF5..0xFF never start a sequence, so each costs one byte and one U+FFFD;
    // 0xC0 0xAF therefore gives two replacements.
    return {0xFFFD, 1, false};
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < continuation; ++k) {
    // Input cut off mid-sequence: the bytes read so far form one ill-formed prefix, so "ab"
    // followed by E2 82 gives one U+FFFD.
    if (at + length >= text.size()) return {0xFFFD, length, false};
    const unsigned char next = byte(at + length);
    if (next < low || next > high) return {0xFFFD, length, false};
    value = (value << 6) | (next & 0x3F);
    ++length;
    // Only the first continuation byte has a narrowed range; later ones reset to 80..BF.
    low = 0x80;
    high = 0xBF;
  }
  return {value, length, true};
}

void append_utf8(std::string& out, char32_t code_point) {
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// Replaces ill-formed sequences and ends of line into a new string.
std::string rebuild(std::string_view bytes) {
  std::string out;
  // Reserves one eighth extra, since a replaced byte can grow to the three bytes of U+FFFD.
  out.reserve(bytes.size() + bytes.size() / 8);
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == '\r') {
      out += '\n';
      // CR LF takes two bytes and a lone CR takes one; both become a single LF.
      at += (at + 1 < bytes.size() && bytes[at + 1] == '\n') ? 2 : 1;
      continue;
    }
    const Decoded decoded = decode_one(bytes, at);
    if (decoded.valid) {
      out.append(bytes.substr(at, decoded.length));
    } else {
      out.append(REPLACEMENT);
    }
    at += decoded.length;
  }
  return out;
}

}  // namespace

std::string decode_output(std::string bytes) {
  bool has_carriage_return = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
      has_carriage_return = has_carriage_return || byte == '\r';
      ++at;
      continue;
    }
    const Decoded decoded = decode_one(bytes, at);
    // The first ill-formed sequence hands the whole buffer to rebuild, which also converts line
    // ends, so this scan stops there.
    if (!decoded.valid) return rebuild(bytes);
    at += decoded.length;
  }
  // Valid text without CR is returned as the same buffer, with no copy.
  if (!has_carriage_return) return bytes;

  // Valid text with carriage returns: the output only shrinks, so it is
  // rewritten in place.
  std::size_t write = 0;
  for (std::size_t read = 0; read < bytes.size(); ++read) {
    if (bytes[read] == '\r') {
      bytes[write++] = '\n';
      // A CR LF pair writes one LF and skips the LF. Since write never passes read, no unread byte
      // is overwritten.
      if (read + 1 < bytes.size() && bytes[read + 1] == '\n') ++read;
    } else {
      bytes[write++] = bytes[read];
    }
  }
  bytes.resize(write);
  return bytes;
}

std::string replace_invalid_utf8(std::string bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded decoded = decode_one(bytes, at);
    if (!decoded.valid) {
      // Bytes before the first bad sequence are already known valid and copied at once; from there
      // every sequence is decoded again.
      std::string out = bytes.substr(0, at);
      while (at < bytes.size()) {
        const Decoded next = decode_one(bytes, at);
        out.append(next.valid ? std::string_view(bytes).substr(at, next.length) : REPLACEMENT);
        at += next.length;
      }
      return out;
    }
    at += decoded.length;
  }
  return bytes;
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded decoded = decode_one(bytes, at);
    if (!decoded.valid) return false;
    at += decoded.length;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded decoded = decode_one(text, at);
    // Ill-formed sequences decode as U+FFFD, so they come out as the replacement character here
    // too.
    at += decoded.length;
    // U+0130 lower-cases to two code points, which utf8proc_tolower, mapping one code point to
    // one, cannot return.
    if (decoded.code_point == 0x0130) {
      out += "i\xCC\x87";  // U+0069 U+0307
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(decoded.code_point))));
    }
  }
  return out;
}

bool is_white_space(char32_t code_point) {
  // Values above U+10FFFF are not code points and are refused before the property lookup.
  if (code_point > 0x10FFFF) return false;
  const auto* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(code_point));
  return property->category == UTF8PROC_CATEGORY_ZS || property->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         property->bidi_class == UTF8PROC_BIDI_CLASS_B || property->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last code point that is not white space
  bool seen_text = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const Decoded decoded = decode_one(text, at);
    // An ill-formed sequence counts as text, so trimming never removes it.
    const bool space = decoded.valid && is_white_space(decoded.code_point);
    if (!space) {
      if (!seen_text) begin = at;
      seen_text = true;
      end = at + decoded.length;
    }
    at += decoded.length;
  }
  if (!seen_text) return {};
  // begin is where the first non-space sequence starts and end is one past the last, so white
  // space inside the text is kept.
  return std::string(text.substr(begin, end - begin));
}

}  // namespace norvane::text
