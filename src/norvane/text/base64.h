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

/// base64_append of bytes that arrive in pieces of any length (an archive as
/// its compressor puts it out): up to two bytes that do not complete a group
/// of three wait for the next piece.
class Base64Encoder {
 public:
  /// Appends to `out`, which must outlive the encoder.
  explicit Base64Encoder(std::string& out) : out_(&out) {}

  void add(std::string_view bytes);

  /// Encodes the bytes still waiting, with padding.
  void finish();

 private:
  std::string* out_;
  char waiting_[3] = {};
  std::size_t waiting_size_ = 0;
};

/// Decodes Base64. Characters outside the alphabet and "=" (line breaks,
/// blanks, other ASCII) are skipped. Throws Base64Error for a non-ASCII byte,
/// for characters that do not form complete groups of four, and for padding
/// that is not at the end of the last group ("xx==" or "xxx=") or is followed
/// by more characters of the alphabet.
std::string base64_decode(std::string_view text);

namespace detail {
/// Decodes the longest prefix of `text` made of whole groups of four alphabet
/// characters into `out`, which has room for 3/4 of text.size() bytes plus
/// two; returns the characters decoded, a multiple of 4.
std::size_t base64_decode_groups(std::string_view text, char* out) noexcept;
}  // namespace detail

/// How Base64Decoder reads a text.
enum class Base64Path {
  /// Runs of whole groups of four alphabet characters (all of a text without
  /// line breaks and blanks, but for its padded end) are decoded eight
  /// characters at a time; only what is left goes one character at a time.
  Regular,
  /// Every character one at a time: the reference that Regular must match.
  Careful,
};

/// base64_decode of a text given in pieces of any length, so that a large
/// text can be decoded a slice at a time straight into a file.
class Base64Decoder {
 public:
  explicit Base64Decoder(Base64Path path = Base64Path::Regular) : path_(path) {}

  /// Decodes the next piece of the text, appending the bytes of its complete
  /// groups to `out`. Throws Base64Error, leaving an unspecified tail in `out`.
  void decode(std::string_view piece, std::string& out);

  /// Ends the text: appends the bytes of a padded last group, or throws
  /// Base64Error for an incomplete one.
  void finish(std::string& out);

 private:
  /// One character by the rules of base64_decode; returns where `out` has got to.
  char* decode_one(unsigned char c, char* out);

  Base64Path path_;
  std::uint32_t group_ = 0;
  int count_ = 0;    // alphabet characters in the current group
  int padding_ = 0;  // "=" seen in the current (final) group
};

}  // namespace norvane::text
