#pragma once
// The JSON of the relay protocol: objects keep their keys in insertion order,
// and everything the connector writes escapes non-ASCII as \uXXXX.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvane::json {

using Json = nlohmann::ordered_json;

/// One-line JSON text with every non-ASCII character escaped as \uXXXX.
/// Invalid UTF-8 inside strings is written as U+FFFD rather than failing.
std::string dump_wire(const Json& value);

/// Deepest nesting of arrays and objects that the parsers accept. Copying,
/// writing and comparing a document recurse once per level, so text from
/// outside is refused beyond this before a document is built.
inline constexpr int MAX_NESTING = 128;

/// Why a text was refused by parse_checked.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Parses a JSON text nested at most MAX_NESTING levels deep; throws
/// ParseError, with the parser's message, for anything else.
Json parse_checked(std::string_view text);

/// parse_checked, giving nothing instead of throwing.
std::optional<Json> parse(std::string_view text) noexcept;

/// The protocol's loose truth: absent (nullptr), false, null, 0, "", [] and {}
/// are false; every other value is true.
bool loosely_true(const Json* value) noexcept;

/// The member `key` of an object, or nullptr when absent or `object` is not one.
const Json* find_member(const Json& object, std::string_view key) noexcept;

/// A value written as text: a string as it is, anything else as its JSON text.
std::string as_text(const Json& value);

}  // namespace norvane::json
