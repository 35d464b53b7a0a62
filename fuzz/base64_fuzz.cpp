// Base64: the decoder's two paths and the encoder's pieces.
//
// The first byte of an input chooses a piece length (1 to 64); the rest is
// the text. Properties:
//  - the regular path (whole groups eight characters at a time) and the
//    careful path (one character at a time) agree on every text: the same
//    bytes, or both refuse it; and so does the regular path fed in pieces;
//  - the text's bytes, encoded whole or in pieces of that length, give the
//    same text, which decodes back to them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "norvane/text/base64.h"

namespace {

using norvane::fuzz::check;
namespace text = norvane::text;

/// The bytes of `input` decoded in pieces of `piece` characters; nothing when refused.
std::optional<std::string> decode(std::string_view input, std::size_t piece, text::Base64Path path) {
  text::Base64Decoder decoder(path);
  std::string out;
  try {
    for (std::size_t at = 0; at < input.size(); at += piece) decoder.decode(input.substr(at, piece), out);
    decoder.finish(out);
  } catch (const text::Base64Error&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view input = norvane::fuzz::as_text(data + 1, size - 1);

  const auto careful = decode(input, input.size() + 1, text::Base64Path::Careful);
  const auto regular = decode(input, input.size() + 1, text::Base64Path::Regular);
  check(careful == regular, "the regular path decodes as the careful one");
  check(decode(input, piece, text::Base64Path::Regular) == careful, "pieces decode as the whole text");

  const std::string whole = text::base64_encode(input);
  std::string pieces;
  text::Base64Encoder encoder(pieces);
  for (std::size_t at = 0; at < input.size(); at += piece) encoder.add(input.substr(at, piece));
  encoder.finish();
  check(pieces == whole, "an encoding in pieces equals the whole one");
  check(whole.size() == text::base64_encoded_size(input.size()), "the encoding has its announced size");
  check(decode(whole, piece, text::Base64Path::Regular) == std::string(input), "an encoding decodes back");
  return 0;
}
