#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) for archives carried inside
// JSON messages.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvane::text {

/// Text that cannot be decoded as Base64.
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Length of the encoding of `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

/// `bytes` as Base64 with padding and without line breaks.
std::string base64_encode(std::string_view bytes);

/// Appends the encoding of `bytes` to `out`. Only the last piece of a longer
/// input may have a length that is not a multiple of 3.
void base64_append(std::string& out, std::string_view bytes);

/// Decodes Base64. Characters outside the alphabet and "=" (line breaks,
/// blanks, other ASCII) are skipped. Throws Base64Error for a non-ASCII byte,
/// for characters that do not form complete groups of four, and for padding
/// that is not at the end of the last group ("xx==" or "xxx=") or is followed
/// by more characters of the alphabet.
std::string base64_decode(std::string_view text);

}  // namespace norvane::text
