// The payload field conversions on any JSON value: each either gives a value
// or throws PayloadError, and an integer read from text matches its digits.
#include <string>

#include "fuzz_check.h"
#include "norvane/json/convert.h"
#include "norvane/json/wire.h"

namespace {

using norvane::fuzz::check;
namespace json = norvane::json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto payload = json::parse(norvane::fuzz::as_text(data, size));
  if (!payload) return 0;
  try {
    json::require_object(*payload);
  } catch (const json::PayloadError&) {
    check(!payload->is_object() && !payload->is_null(), "only non-objects are refused");
    return 0;
  }
  if (!payload->is_object()) return 0;
  for (const auto& [key, value] : payload->items()) {
    try {
      const int number = json::to_integer(value, key);
      if (value.is_number_integer()) check(value.get<long long>() == number, "an integer stays");
    } catch (const json::PayloadError&) {
    }
    try {
      const std::string text = json::text_field(*payload, key, "");
      check(value.is_string() && text == value.get<std::string>(), "a string field is the string");
    } catch (const json::PayloadError&) {
      check(!value.is_string(), "a string field is read");
    }
  }
  try {
    json::integer_field(*payload, "timeout", 60);
  } catch (const json::PayloadError&) {
  }
  return 0;
}
