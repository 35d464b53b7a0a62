#pragma once
// Unicode helpers over UTF-8 text: validity, decoding of process output, the
// default lower-case mapping and white-space trimming.
#include <string>
#include <string_view>

namespace norvane::text {

/// Process output as text: every ill-formed UTF-8 sequence (including one cut
/// off at the end) becomes U+FFFD, and CR LF and a lone CR become LF. Reuses
/// the buffer when nothing needs replacing.
std::string decode_output(std::string bytes);

/// Bytes as UTF-8 text: every ill-formed sequence becomes U+FFFD; ends of
/// line stay as they are.
std::string replace_invalid_utf8(std::string bytes);

/// True when `bytes` are well-formed UTF-8 throughout (no overlong forms, no
/// surrogates, encoded pairs of them included, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

/// The Unicode default lower-case mapping, code point by code point, with the
/// unconditional expansion of U+0130 to "i" U+0307.
std::string to_lower(std::string_view text);

/// True for a Unicode white-space code point (category Zs, or bidirectional
/// class WS, B or S: this includes tab, line breaks and U+001C..U+001F).
bool is_white_space(char32_t code_point);

/// Removes leading and trailing Unicode white space.
std::string trim_white_space(std::string_view text);

}  // namespace norvane::text
