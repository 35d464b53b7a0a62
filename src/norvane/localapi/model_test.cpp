/*
 * Tests validate() against a model with one required text field and two defaulted ones. A valid
 * body must come back with defaults filled, unknown fields dropped and fields in model order. A
 * bad body must give one ValidationIssue per failing field, naming the field and a type code. The
 * test also checks the wire form that validation_error_body gives.
 */
#include "norvane/localapi/model.h"

#include <gtest/gtest.h>

namespace norvane::localapi {
namespace {

using json::Json;

// host has no default, so it is required; port and timeout take 22 and 3.0 when absent.
const Model MODEL{"Example",
                  {{"host", FieldType::Text, std::nullopt},
                   {"port", FieldType::Integer, Json(22)},
                   {"timeout", FieldType::Number, Json(3.0)}}};

// Empty when validation succeeds, so a size check separates valid bodies from refused ones.
std::vector<ValidationIssue> issues_of(const Json& body) {
  auto result = validate(MODEL, body);
  auto* issues = std::get_if<std::vector<ValidationIssue>>(&result);
  return issues == nullptr ? std::vector<ValidationIssue>{} : *issues;
}

TEST(ModelTest, FillsDefaultsKeepsModelOrderDropsUnknownFields) {
  // Traced: extra is dropped, port is filled with 22, and timeout moves after host to follow model
  // order.
  auto result = validate(MODEL, Json::parse(R"({"extra": [1], "timeout": 0.5, "host": "h"})"));
  ASSERT_TRUE(std::holds_alternative<Json>(result));
  EXPECT_EQ(json::dump_wire(std::get<Json>(result)), R"({"host":"h","port":22,"timeout":0.5})");
}

TEST(ModelTest, RefusesWrongTypesNamingTheField) {
  struct Case {
    const char* body;
    const char* field;
    const char* type;
  };
  // Null, booleans and numeric strings are refused, not converted; an integer beyond the field's
  // range gets an out_of_range code instead of a type error.
  const Case cases[] = {
      {R"({})", "host", "value_error.missing"},
      {R"({"host": null})", "host", "type_error.str"},
      {R"({"host": 5})", "host", "type_error.str"},
      {R"({"host": ["h"]})", "host", "type_error.str"},
      {R"({"host": "h", "port": "22"})", "port", "type_error.integer"},
      {R"({"host": "h", "port": 22.5})", "port", "type_error.integer"},
      {R"({"host": "h", "port": true})", "port", "type_error.integer"},
      {R"({"host": "h", "port": null})", "port", "type_error.integer"},
      {R"({"host": "h", "port": 4294967318})", "port", "value_error.number.out_of_range"},
      {R"({"host": "h", "port": -4294967318})", "port", "value_error.number.out_of_range"},
      {R"({"host": "h", "timeout": "3"})", "timeout", "type_error.float"},
      {R"({"host": "h", "timeout": {}})", "timeout", "type_error.float"},
  };
  for (const auto& c : cases) {
    auto issues = issues_of(Json::parse(c.body));
    ASSERT_EQ(issues.size(), 1u) << c.body;
    EXPECT_EQ(issues[0].field, c.field) << c.body;
    EXPECT_EQ(issues[0].type, c.type) << c.body;
  }
}

TEST(ModelTest, ReportsEveryIssueAndRefusesNonObjects) {
  // Three issues, one each for host missing, port and timeout: validation goes on past the first.
  EXPECT_EQ(issues_of(Json::parse(R"({"port": "x", "timeout": "y"})")).size(), 3u);
  for (const char* body : {"[]", "null", "\"text\"", "5"}) {
    auto issues = issues_of(Json::parse(body));
    ASSERT_EQ(issues.size(), 1u) << body;
    EXPECT_EQ(issues[0].type, "type_error.dict") << body;
  }
  // A field issue is located at body plus field name; the invalid-JSON issue has only body.
  EXPECT_EQ(json::dump_wire(validation_error_body({{"port", "value is not a valid integer", "type_error.integer"},
                                                   invalid_json_issue()})),
            R"({"detail":[{"loc":["body","port"],"msg":"value is not a valid integer","type":"type_error.integer"},)"
            R"({"loc":["body"],"msg":"body is not valid JSON","type":"value_error.jsondecode"}]})");
}

}  // namespace
}  // namespace norvane::localapi
