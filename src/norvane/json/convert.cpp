/*
 * Reads typed values out of a command payload, raising PayloadError naming the field whenever a
 * value is missing or has the wrong shape. integer_field and text_field look the member up with
 * find_member, which gives nullptr for a payload that is not an object, so such a payload simply
 * takes the fallback. A present value is never replaced by the fallback: integer_field passes it
 * to to_integer, and text_field goes through required_field and then text_of.
 */
#include "norvane/json/convert.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "norvane/text/unicode.h"

namespace norvane::json {
namespace {

// Shared by every rejecting branch of to_integer. The message ends with the value as dump_wire
// writes it, so a string keeps its quotes: payload field timeout is not an integer: "4x".
[[noreturn]] void fail(std::string_view field, const Json& value) {
  throw PayloadError("payload field " + std::string(field) + " is not an integer: " + dump_wire(value));
}

}  // namespace

int to_integer(const Json& value, std::string_view field) {
  constexpr auto LOW = std::numeric_limits<int>::min();
  constexpr auto HIGH = std::numeric_limits<int>::max();
  // This branch must come first, because is_number_integer is also true for unsigned values. Read
  // as int64, a value such as 18446744073709551615 would wrap to a negative number that could pass
  // the range check below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(HIGH)) fail(field, value);
    return static_cast<int>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < LOW || number > HIGH) fail(field, value);
    return static_cast<int>(number);
  }
  if (value.is_number_float()) {
    // trunc cuts toward zero before the range test, so 30.9 gives 30 and -30.9 gives -30, while
    // 2147483648.0 fails. NaN and infinity fail isfinite, which also keeps the cast defined.
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number < LOW || number > HIGH) fail(field, value);
    return static_cast<int>(number);
  }
  if (value.is_string()) {
    const std::string trimmed = text::trim_white_space(value.get_ref<const std::string&>());
    std::string_view digits = trimmed;
    // The sign is noted before it is stripped. Only one sign character is removed, so "+-1" leaves
    // "-1" and fails the digit check.
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Only ASCII digits may remain, so "", "-", "0x10", "1e3", "4.5" and "4 2" all fail here.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) fail(field, value);
    std::int64_t magnitude = 0;
    // from_chars reports an error for digit strings beyond int64, such as 26 nines. Any accepted
    // magnitude is at most INT64_MAX, so negating it cannot overflow.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) fail(field, value);
    const std::int64_t number = negative ? -magnitude : magnitude;
    if (number < LOW || number > HIGH) fail(field, value);
    return static_cast<int>(number);
  }
  // Booleans, null, arrays and objects reach this point.
  fail(field, value);
}

int integer_field(const Json& payload, std::string_view field, int fallback) {
  const Json* value = find_member(payload, field);
  return value == nullptr ? fallback : to_integer(*value, field);
}

std::string text_field(const Json& payload, std::string_view field, std::optional<std::string_view> fallback) {
  // The fallback applies only to an absent member. A present null or number still reaches text_of
  // and throws.
  if (fallback && find_member(payload, field) == nullptr) return std::string(*fallback);
  return text_of(required_field(payload, field), field);
}

const Json& required_field(const Json& payload, std::string_view field) {
  const Json* value = find_member(payload, field);
  if (value == nullptr) throw PayloadError("payload field " + std::string(field) + " is missing");
  return *value;
}

const std::string& text_of(const Json& value, std::string_view field) {
  if (!value.is_string()) throw PayloadError("payload field " + std::string(field) + " is not a string");
  return value.get_ref<const std::string&>();
}

}  // namespace norvane::json
