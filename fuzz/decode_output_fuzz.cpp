// Process output decoding: any bytes give well-formed UTF-8 without carriage
// returns, and decoding that text again changes nothing.
#include <string>

#include "fuzz_check.h"
#include "norvane/text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using norvane::fuzz::check;
  const std::string text = norvane::text::decode_output(std::string(norvane::fuzz::as_text(data, size)));
  check(norvane::fuzz::is_utf8(text), "well-formed UTF-8");
  check(text.find('\r') == std::string::npos, "no carriage return");
  check(norvane::text::decode_output(text) == text, "decoding is idempotent");
  return 0;
}
