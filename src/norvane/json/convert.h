#pragma once
// Reading the fields of a command payload. A field that cannot be read as the
// handler needs it is a PayloadError; each handler decides whether that ends
// it or becomes its failure record. A payload that is not an object (null
// included) holds no fields: every field of it is absent.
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

/// The member `field`, whatever its type; PayloadError when absent.
const Json& required_field(const Json& payload, std::string_view field);

/// The text of `value`, the member `field` of a payload; PayloadError naming
/// the field when it is not a string.
const std::string& text_of(const Json& value, std::string_view field);

}  // namespace norvane::json
