#pragma once
// Request models: the fields of a route's JSON body with their types and
// defaults. One description serves body validation and the API description.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvane/json/wire.h"

namespace norvane::localapi {

/// The JSON type a field accepts. Integer takes integral JSON numbers only;
/// Number takes any JSON number; Text takes strings only.
enum class FieldType { Text, Integer, Number };

struct Field {
  std::string_view name;
  FieldType type;
  std::optional<json::Json> default_value;  ///< nothing: the field is required
  std::string_view description = {};
};

struct Model {
  std::string_view name;
  std::vector<Field> fields;
};

/// One reason a body does not fit its model; `field` is empty when the body
/// as a whole is at fault.
struct ValidationIssue {
  std::string field;
  std::string message;
  std::string type;
};

using Validated = std::variant<json::Json, std::vector<ValidationIssue>>;

/// Checks the parsed `body` against `model`: it must be an object whose
/// model fields are present (or defaulted) and of their type. Gives the
/// object of the model's fields in model order, defaults filled in, unknown
/// fields dropped; or every issue found.
Validated validate(const Model& model, const json::Json& body);

/// The issue of a body that is not JSON at all.
ValidationIssue invalid_json_issue();

/// {"detail": [{"loc": ["body", field], "msg", "type"}, ...]}
json::Json validation_error_body(const std::vector<ValidationIssue>& issues);

/// The JSON Schema (OpenAPI 3.1) of the model: properties in model order with
/// their types and defaults, and the list of required fields.
json::Json model_schema(const Model& model);

}  // namespace norvane::localapi
