/*
 * Checks parsed request bodies against a model and renders models and issues as JSON. validate
 * walks the model's fields in order. It fills defaults, type-checks present values through
 * check_value and gathers every issue rather than stopping at the first. validation_error_body
 * turns those issues into the error reply, and model_schema describes the same Field list as JSON
 * Schema, so both views share one field list.
 */
#include "norvane/localapi/model.h"

#include <cstdint>
#include <limits>

namespace norvane::localapi {
namespace {

std::string_view type_name(FieldType type) {
  switch (type) {
    case FieldType::Text: return "string";
    case FieldType::Integer: return "integer";
    case FieldType::Number: return "number";
  }
  // Reached only for a value outside the three enumerators.
  return "string";
}

// Gives the issue of a present value that does not fit its field, if any.
std::optional<ValidationIssue> check_value(const Field& field, const json::Json& value) {
  std::string name(field.name);
  switch (field.type) {
    case FieldType::Text:
      if (value.is_string()) return std::nullopt;
      return ValidationIssue{name, "str type expected", "type_error.str"};
    case FieldType::Integer:
      if (value.is_number_integer()) {
        // Held as int by the handlers: anything wider is refused here.
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                              : value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                    value.get<std::int64_t>() <= std::numeric_limits<int>::max();
        // For example, 2147483647 fits; 2147483648, read as unsigned, fails the first test, and
        // -2147483649 fails the signed one.
        if (fits) return std::nullopt;
        return ValidationIssue{name, "integer out of range", "value_error.number.out_of_range"};
      }
      // A fractional number such as 2.5 lands here, a type error rather than a range error.
      return ValidationIssue{name, "value is not a valid integer", "type_error.integer"};
    case FieldType::Number:
      // Integral numbers pass too, so Number accepts 3 as well as 3.5.
      if (value.is_number()) return std::nullopt;
      return ValidationIssue{name, "value is not a valid number", "type_error.float"};
  }
  return std::nullopt;
}

}  // namespace

Validated validate(const Model& model, const json::Json& body) {
  if (!body.is_object()) {
    // A non-object body gives one issue with an empty field name, which later becomes the location
    // ["body"] alone.
    return std::vector<ValidationIssue>{{"", "value is not a valid dict", "type_error.dict"}};
  }
  json::Json filled = json::Json::object();
  std::vector<ValidationIssue> issues;
  // No early exit: every field is checked, so one reply lists all missing and mistyped fields
  // together.
  for (const Field& field : model.fields) {
    const json::Json* value = json::find_member(body, field.name);
    if (value == nullptr) {
      if (field.default_value) {
        filled[std::string(field.name)] = *field.default_value;
      } else {
        issues.push_back({std::string(field.name), "field required", "value_error.missing"});
      }
      continue;
    }
    if (auto issue = check_value(field, *value)) {
      issues.push_back(std::move(*issue));
      continue;
    }
    // Only model fields are copied, so body members the model does not name never reach a handler.
    filled[std::string(field.name)] = *value;
  }
  // Any issue discards the filled object, even when other fields passed.
  if (!issues.empty()) return issues;
  return filled;
}

ValidationIssue invalid_json_issue() { return {"", "body is not valid JSON", "value_error.jsondecode"}; }

json::Json validation_error_body(const std::vector<ValidationIssue>& issues) {
  json::Json detail = json::Json::array();
  for (const auto& issue : issues) {
    json::Json location = json::Json::array({"body"});
    // For example, a missing "host" gives {"loc": ["body", "host"], "msg": "field required",
    // "type": "value_error.missing"}.
    if (!issue.field.empty()) location.push_back(issue.field);
    detail.push_back({{"loc", std::move(location)}, {"msg", issue.message}, {"type", issue.type}});
  }
  return {{"detail", std::move(detail)}};
}

json::Json model_schema(const Model& model) {
  json::Json properties = json::Json::object();
  json::Json required = json::Json::array();
  for (const Field& field : model.fields) {
    json::Json property = {{"type", type_name(field.type)}};
    if (!field.description.empty()) property["description"] = field.description;
    if (field.default_value) {
      property["default"] = *field.default_value;
    } else {
      // A field with a default is listed with it and is left out of "required".
      required.push_back(field.name);
    }
    properties[std::string(field.name)] = std::move(property);
  }
  json::Json schema = {{"title", model.name}, {"type", "object"}, {"properties", std::move(properties)}};
  // "required" is omitted entirely when every field has a default.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace norvane::localapi
