#include "norvane/desktop/pairing_code.h"

#include <regex>

#include <utf8proc.h>

#include "norvane/text/unicode.h"

namespace norvane::desktop {
namespace {

// Upper-case of a well-formed code in any Unicode case form stays well under
// this many bytes; longer text cannot match and is not mapped at all.
constexpr std::size_t LONGEST_CANDIDATE = 64;

// The simple Unicode upper-case mapping, code point by code point; ill-formed
// UTF-8 gives nothing (it cannot be a code).
std::string to_upper(std::string_view text) {
  std::string upper;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t taken = utf8proc_iterate(bytes, left, &code_point);
    if (taken <= 0) return {};
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_toupper(code_point), encoded);
    upper.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    bytes += taken;
    left -= taken;
  }
  return upper;
}

}  // namespace

std::string normalize_pairing_code(std::string_view text) { return text::trim_white_space(text); }

bool looks_like_pairing_code(std::string_view text) {
  static const std::regex pattern{std::string(PAIRING_CODE_PATTERN)};
  const std::string code = normalize_pairing_code(text);
  if (code.size() > LONGEST_CANDIDATE) return false;
  return std::regex_match(to_upper(code), pattern);
}

}  // namespace norvane::desktop
