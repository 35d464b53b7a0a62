#include "norvane/json/wire.h"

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

std::optional<Json> parse(std::string_view text) noexcept {
  try {
    return parse_checked(text);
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
