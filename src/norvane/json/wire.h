#pragma once
// The JSON of the relay protocol: objects keep their keys in insertion order,
// and everything the connector writes escapes non-ASCII as \uXXXX.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

/// dump_wire's text of a value, produced piece by piece, so that a large
/// value (an archive inside a reply) is never held as one whole text beside
/// the value itself. The value must outlive the writer and stay unchanged.
class WireWriter {
 public:
  explicit WireWriter(const Json& value, std::size_t piece_size = 256 * 1024);

  /// The next piece of text: at least `piece_size` bytes (up to six times that
  /// where text needs escaping) unless it is the last one; empty once the whole
  /// text has been produced. Valid until the next call.
  std::string_view next();

  /// True when every piece has been produced.
  bool done() const { return root_started_ && levels_.empty() && !string_open_; }

 private:
  struct Level {
    const Json* container;
    Json::const_iterator position;
    bool first = true;
  };

  void step();
  void start_value(const Json& value);
  void write_string_piece(std::size_t budget);

  const Json& root_;
  std::size_t piece_size_;
  std::vector<Level> levels_;
  std::string out_;
  std::string_view in_string_;
  bool string_open_ = false;
  bool root_started_ = false;
};

/// An empty object with room for `members` members. An object keeps its
/// members in a vector of (const key, value) pairs, which cannot be moved: a
/// member added past the room copies every member already there, values
/// included, so a record that carries a large text is built in one with room.
Json object_with_room(std::size_t members);

/// parse_checked, giving nothing instead of throwing.
std::optional<Json> parse(std::string_view text) noexcept;

/// Strings at least this long are taken out of the text by parse_taking.
inline constexpr std::size_t LARGE_STRING = 64 * 1024;

/// parse, for a text that may carry a large string value (an archive inside
/// a command). Such a value, when it is plain printable ASCII (as Base64 is),
/// is moved out of `text` into the document instead of being read character by
/// character and copied: the largest one keeps `text`'s own storage, so the
/// text and its document together hold it once. `text` is consumed.
std::optional<Json> parse_taking(std::string&& text, std::size_t large = LARGE_STRING) noexcept;

/// The protocol's loose truth: absent (nullptr), false, null, 0, "", [] and {}
/// are false; every other value is true.
bool loosely_true(const Json* value) noexcept;

/// The member `key` of an object, or nullptr when absent or `object` is not one.
const Json* find_member(const Json& object, std::string_view key) noexcept;

/// A value written as text: a string as it is, anything else as its JSON text.
std::string as_text(const Json& value);

}  // namespace norvane::json
