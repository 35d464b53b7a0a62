#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) for archives carried inside
// JSON messages.
#include <cstddef>
#include <cstdint>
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

/// base64_decode of a text given in pieces of any length, so that a large
/// text can be decoded a slice at a time straight into a file.
class Base64Decoder {
 public:
  /// Decodes the next piece of the text, appending the bytes of its complete
  /// groups to `out`. Throws Base64Error, leaving an unspecified tail in `out`.
  void decode(std::string_view piece, std::string& out);

  /// Ends the text: appends the bytes of a padded last group, or throws
  /// Base64Error for an incomplete one.
  void finish(std::string& out);

 private:
  /// One character by the rules of base64_decode; returns where `out` has got to.
  char* decode_one(unsigned char c, char* out);

  std::uint32_t group_ = 0;
  int count_ = 0;    // alphabet characters in the current group
  int padding_ = 0;  // "=" seen in the current (final) group
};

}  // namespace norvane::text
