/*
 * Provides two byte-level helpers. trim_blanks cuts ASCII blanks and line breaks from both ends.
 * escape_controls rewrites control bytes, including C1 controls encoded in UTF-8, as visible
 * escapes and copies every other byte unchanged.
 */
#include "norvane/text/text.h"

namespace norvane::text {

std::string trim_blanks(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n";
  const auto first = text.find_first_not_of(BLANKS);
  // With no non-blank byte the result is empty, and last is computed only once a non-blank byte is
  // known to exist.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(BLANKS);
  return std::string(text.substr(first, last - first + 1));
}

std::string escape_controls(std::string_view text) {
  constexpr std::string_view HEX = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  // Writes the byte as \x and two lower-case hex digits, for example 0x1b as \x1b.
  auto hex_escape = [&](unsigned char code) {
    escaped += "\\x";
    escaped += HEX[code >> 4];
    escaped += HEX[code & 0xf];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      escaped += "\\n";
    } else if (byte == '\r') {
      escaped += "\\r";
    } else if (byte == '\t') {
      escaped += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      hex_escape(byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control arrives as 0xC2 followed by 0x80..0x9F, and its second byte equals the code
      // point. So 0xC2 0x9B prints as \x9b, and ++i consumes both bytes. A lone 0xC2 at the end
      // fails the bounds test and is copied as it is.
      hex_escape(static_cast<unsigned char>(text[++i]));  // U+0080..U+009F, the C1 controls
    } else {
      escaped += text[i];
    }
  }
  return escaped;
}

}  // namespace norvane::text
