#pragma once
// Reading the fields of a command payload. A field that cannot be read as the
// handler needs it is a PayloadError: the handler then has no record to give.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "norvane/json/wire.h"

namespace norvane::json {

/// A payload field that is missing or cannot be converted.
class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An integer stays; a number with a fraction is cut toward zero; a string
/// holding a decimal integer (optional sign, Unicode white space around) is
/// converted. Anything else, or a value outside int, throws PayloadError.
int to_integer(const Json& value, std::string_view field);

/// The member `field` through to_integer, or `fallback` when absent.
int integer_field(const Json& payload, std::string_view field, int fallback);

/// The string member `field`; `fallback` when absent, PayloadError when absent
/// without fallback or present but not a string.
std::string text_field(const Json& payload, std::string_view field,
                       std::optional<std::string_view> fallback = std::nullopt);

/// Throws PayloadError unless `payload` is an object; null counts as {}.
void require_object(const Json& payload);

}  // namespace norvane::json
