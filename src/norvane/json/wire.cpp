#include "norvane/json/wire.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace norvane::json {

std::string dump_wire(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

Json parse_checked(std::string_view text) {
  // The callback sees each array and object start with the depth it opens at
  // (0 for the outermost), before the parser builds anything inside it.
  const Json::parser_callback_t refuse_deep_nesting = [](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= MAX_NESTING) {
      throw ParseError("JSON nested deeper than " + std::to_string(MAX_NESTING) + " levels");
    }
    return true;
  };
  try {
    return Json::parse(text, refuse_deep_nesting);
  } catch (const Json::exception& e) {
    throw ParseError(e.what());
  }
}

namespace {

/// A cut at `at` (0 < at < text.size()) moved back to the start of a UTF-8
/// sequence, so a well-formed character is never split between two pieces.
std::size_t character_boundary(std::string_view text, std::size_t at) {
  for (std::size_t back = 0; back < 3 && at - back > 0; ++back) {
    if ((static_cast<unsigned char>(text[at - back]) & 0xC0) != 0x80) return at - back;
  }
  return at;  // not UTF-8 here: any cut escapes the same way
}

/// Printable ASCII other than '"' and '\\': written as it is.
bool plain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
}

/// How many characters at the start of `text` are plain: eight at a time
/// while whole words are, as archives (Base64) are megabytes of them.
std::size_t plain_prefix(std::string_view text) {
  constexpr std::uint64_t ONES = 0x0101'0101'0101'0101;
  constexpr std::uint64_t HIGHS = 0x8080'8080'8080'8080;
  // Each is non-zero exactly when some byte of `word` is zero / below `n` /
  // above `n` (n < 128).
  const auto has_zero = [](std::uint64_t word) { return (word - ONES) & ~word & HIGHS; };
  const auto has_below = [](std::uint64_t word, std::uint64_t n) { return (word - ONES * n) & ~word & HIGHS; };
  const auto has_above = [](std::uint64_t word, std::uint64_t n) { return ((word + ONES * (127 - n)) | word) & HIGHS; };
  std::size_t at = 0;
  for (; text.size() - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((has_below(word, 0x20) | has_above(word, 0x7E) | has_zero(word ^ (ONES * '"')) |
         has_zero(word ^ (ONES * '\\'))) != 0) {
      break;
    }
  }
  while (at < text.size() && plain(text[at])) ++at;
  return at;
}

/// The escape of a character that text is full of (quotes, backslashes, line
/// ends, tabs), the same as nlohmann writes; empty for any other character.
std::string_view short_escape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

/// Appends `text` escaped as dump_wire escapes a string, without its quotes.
/// Plain characters (all of Base64, most of any output) are copied and the
/// common escapes written directly; only the runs of other characters go
/// through nlohmann, which escapes control characters and non-ASCII and
/// replaces ill-formed UTF-8. Such a run holds whole sequences: no byte of a
/// multi-byte sequence is plain or has a short escape.
void append_escaped(std::string& out, std::string_view text) {
  const auto written_here = [](char c) { return plain(c) || !short_escape(c).empty(); };
  while (!text.empty()) {
    const std::size_t plain_size = plain_prefix(text);
    out.append(text.substr(0, plain_size));
    text.remove_prefix(plain_size);
    if (text.empty()) break;
    if (const std::string_view escape = short_escape(text.front()); !escape.empty()) {
      out += escape;
      text.remove_prefix(1);
      continue;
    }
    const auto next_written = std::find_if(text.begin(), text.end(), written_here);
    const auto run = static_cast<std::size_t>(next_written - text.begin());
    const std::string escaped = dump_wire(Json(std::string(text.substr(0, run))));
    out.append(escaped, 1, escaped.size() - 2);
    text.remove_prefix(run);
  }
}

}  // namespace

WireWriter::WireWriter(const Json& value, std::size_t piece_size) : root_(value), piece_size_(piece_size) {}

std::string_view WireWriter::next() {
  out_.clear();
  while (out_.size() < piece_size_ && !done()) {
    if (string_open_) {
      write_string_piece(piece_size_ - out_.size());
    } else {
      step();
    }
  }
  return out_;
}

void WireWriter::write_string_piece(std::size_t budget) {
  std::size_t take = std::min(std::max<std::size_t>(budget, 16), in_string_.size());
  if (take < in_string_.size()) take = character_boundary(in_string_, take);
  append_escaped(out_, in_string_.substr(0, take));
  in_string_.remove_prefix(take);
  if (in_string_.empty()) {
    out_ += '"';
    string_open_ = false;
  }
}

void WireWriter::start_value(const Json& value) {
  if (value.is_string()) {
    out_ += '"';
    in_string_ = value.get_ref<const std::string&>();
    string_open_ = true;
    if (in_string_.empty()) {
      out_ += '"';
      string_open_ = false;
    }
  } else if ((value.is_object() || value.is_array()) && !value.empty()) {
    out_ += value.is_object() ? '{' : '[';
    levels_.push_back(Level{&value, value.cbegin()});
  } else {
    out_ += dump_wire(value);
  }
}

void WireWriter::step() {
  if (!root_started_) {
    root_started_ = true;
    start_value(root_);
    return;
  }
  Level& level = levels_.back();
  if (level.position == level.container->cend()) {
    out_ += level.container->is_object() ? '}' : ']';
    levels_.pop_back();
    return;
  }
  if (!level.first) out_ += ',';
  level.first = false;
  if (level.container->is_object()) {
    out_ += dump_wire(Json(level.position.key()));
    out_ += ':';
  }
  const Json& child = *level.position;
  ++level.position;  // before start_value, which may grow levels_
  start_value(child);
}

Json object_with_room(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

std::optional<Json> parse(std::string_view text) noexcept {
  try {
    return parse_checked(text);
  } catch (...) {
    // ParseError, or no memory for the document: either way not a usable text.
    return std::nullopt;
  }
}

namespace {

/// The characters between the quotes of one string value in a JSON text.
struct Span {
  std::size_t begin;
  std::size_t end;
  std::size_t size() const { return end - begin; }
};

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// The string values of `text` at least `large` characters long that hold only
/// printable ASCII other than '"' and '\\': the same characters in the text
/// and in the document. Object keys are left out. A text that is not JSON may
/// give anything; the parser refuses it later.
std::vector<Span> find_large_strings(std::string_view text, std::size_t large) {
  std::vector<Span> found;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '"') {
      ++at;
      continue;
    }
    const std::size_t begin = ++at;
    bool plain = true;
    while (at < text.size() && text[at] != '"') {
      at += plain_prefix(text.substr(at));
      if (at >= text.size() || text[at] == '"') break;
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '\\') {
        plain = false;
        at += 2;  // the escaped character, a quote perhaps, is no end
        continue;
      }
      if (c < 0x20 || c > 0x7e) plain = false;
      ++at;
    }
    if (at >= text.size()) break;  // no closing quote
    const Span span{begin, at++};
    if (!plain || span.size() < large) continue;
    std::size_t next = at;
    while (next < text.size() && is_json_blank(text[next])) ++next;
    if (next < text.size() && text[next] == ':') continue;  // a key
    found.push_back(span);
  }
  return found;
}

/// What the k-th large string stands as in the text parsed in its place: a
/// string that starts with NUL, which the lookup below tells from a real
/// value by requiring every stand-in exactly once.
constexpr std::string_view STAND_IN_TEXT = "\\u0000large:";
constexpr std::string_view STAND_IN_VALUE{"\0large:", 7};

/// Finds the value of each stand-in in `document`; false when one is missing
/// or found twice.
bool find_stand_ins(Json& document, std::vector<Json*>& slots) {
  if (document.is_string()) {
    const auto& value = document.get_ref<const std::string&>();
    if (!value.starts_with(STAND_IN_VALUE)) return true;
    const std::string_view number = std::string_view(value).substr(STAND_IN_VALUE.size());
    std::size_t k = 0;
    for (const char digit : number) {
      if (digit < '0' || digit > '9' || k > slots.size()) return true;
      k = k * 10 + static_cast<std::size_t>(digit - '0');
    }
    if (number.empty() || k >= slots.size()) return true;
    if (slots[k] != nullptr) return false;
    slots[k] = &document;
    return true;
  }
  if (document.is_object() || document.is_array()) {
    for (auto& item : document) {
      if (!find_stand_ins(item, slots)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> parse_taking(std::string&& text, std::size_t large) noexcept {
  try {
    const std::vector<Span> found = find_large_strings(text, std::max<std::size_t>(large, 1));
    if (found.empty()) return parse_checked(text);

    // The text with each large string replaced by a short stand-in: as valid
    // or as invalid as the text itself, and small to parse.
    std::string skeleton;
    skeleton.reserve(text.size() / 16 + found.size() * 24);
    std::size_t copied = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
      skeleton.append(text, copied, found[k].begin - copied);
      skeleton += STAND_IN_TEXT;
      skeleton += std::to_string(k);
      copied = found[k].end;
    }
    skeleton.append(text, copied);
    Json document = parse_checked(skeleton);

    std::vector<Json*> slots(found.size(), nullptr);
    if (!find_stand_ins(document, slots) || std::find(slots.begin(), slots.end(), nullptr) != slots.end()) {
      return parse_checked(text);  // a real value looks like a stand-in, or a duplicate key dropped one
    }
    const std::size_t largest = static_cast<std::size_t>(
        std::max_element(found.begin(), found.end(), [](Span a, Span b) { return a.size() < b.size(); }) -
        found.begin());
    for (std::size_t k = 0; k < found.size(); ++k) {
      if (k != largest) *slots[k] = text.substr(found[k].begin, found[k].size());
    }
    // The largest value moves to the front of the text's own storage.
    text.erase(found[largest].end);
    text.erase(0, found[largest].begin);
    *slots[largest] = std::move(text);
    return document;
  } catch (...) {
    // ParseError, or no memory for the document: either way not a usable text.
    return std::nullopt;
  }
}

bool loosely_true(const Json* value) noexcept {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer() || value->is_number_unsigned()) return value->get<std::int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

const Json* find_member(const Json& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_wire(value);
}

}  // namespace norvane::json
