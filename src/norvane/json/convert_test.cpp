/*
 * Checks the conversions in convert.h against tables of accepted and rejected values and against
 * small payloads. It also checks the exact PayloadError messages, down to how the offending value
 * is quoted.
 */
#include "norvane/json/convert.h"

#include <gtest/gtest.h>

namespace norvane::json {
namespace {

// Each case pairs a JSON value with the int that to_integer must return, and the dump after <<
// names a failing case. The last entry passes only if trimming removes the multi-byte sequences
// around the 8.
TEST(ToInteger, AcceptedValues) {
  const struct {
    Json value;
    int expected;
  } cases[] = {
      {22, 22},           {-1, -1},          {0, 0},          {30.9, 30},      {-30.9, -30},
      {"22", 22},         {"  42 ", 42},     {"\t7\n", 7},    {"+5", 5},       {"-3", -3},
      {"007", 7},         {2147483647, 2147483647},           {"\xC2\xA0" "8\xE3\x80\x80", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(to_integer(c.value, "port"), c.expected) << c.value.dump();
}

// Covers every rejection branch: non-numeric types, malformed numeric text, floats and integers
// just past the int range, a value needing unsigned 64 bits, and NaN and infinity.
TEST(ToInteger, RejectedValues) {
  const Json cases[] = {
      true, false, nullptr, "", "   ", "4x", "x4", "4 2", "4.5", "0x10", "1e3", "+-1", "++1", "-",
      1e30, -1e30, 2147483648.0, Json(4294967296LL), Json(-2147483649LL), Json(18446744073709551615ULL),
      "99999999999999999999999999", Json::array({1}), Json::object({{"a", 1}}),
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
  };
  for (const auto& value : cases) {
    EXPECT_THROW(to_integer(value, "timeout"), PayloadError) << value.dump();
  }
}

// A present member wins over the fallback even when its type is wrong, so only absent members take
// defaults.
TEST(PayloadFields, DefaultsAndFaults) {
  const Json payload = {{"port", "2222"}, {"host", "h"}, {"user", nullptr}, {"n", 5}};
  EXPECT_EQ(integer_field(payload, "port", 22), 2222);
  EXPECT_EQ(integer_field(payload, "timeout", 60), 60);
  EXPECT_EQ(text_field(payload, "host"), "h");
  EXPECT_EQ(text_field(payload, "command", ""), "");
  EXPECT_THROW(text_field(payload, "command"), PayloadError);
  EXPECT_THROW(text_field(payload, "user", ""), PayloadError);  // null is not text
  EXPECT_THROW(text_field(payload, "n", ""), PayloadError);

  try {
    integer_field(Json{{"timeout", "4x"}}, "timeout", 60);
    FAIL() << "no exception";
  } catch (const PayloadError& error) {
    // The value is written in JSON form, which is why the string appears with escaped quotes.
    EXPECT_EQ(std::string(error.what()), "payload field timeout is not an integer: \"4x\"");
  }
}

// An array holding "host", or the string "host" itself, still has no host member, because
// find_member looks only into objects.
TEST(PayloadFields, APayloadThatIsNotAnObjectHoldsNoFields) {
  for (const Json& payload : {Json(nullptr), Json::array({"host", "h"}), Json("host"), Json(5)}) {
    EXPECT_EQ(text_field(payload, "host", "fallback"), "fallback") << payload.dump();
    EXPECT_EQ(integer_field(payload, "port", 22), 22) << payload.dump();
    EXPECT_THROW(required_field(payload, "host"), PayloadError) << payload.dump();
  }
}

// required_field accepts a value of any type, null included. Only text_of insists on a string, and
// its message names the field.
TEST(PayloadFields, RequiredFieldThenItsText) {
  const Json payload = {{"host", "h"}, {"port", 22}, {"user", nullptr}};
  EXPECT_EQ(text_of(required_field(payload, "host"), "host"), "h");
  EXPECT_EQ(required_field(payload, "port"), 22);
  EXPECT_TRUE(required_field(payload, "user").is_null());
  try {
    text_of(required_field(payload, "port"), "port");
    FAIL() << "no exception";
  } catch (const PayloadError& error) {
    EXPECT_EQ(std::string(error.what()), "payload field port is not a string");
  }
  try {
    required_field(payload, "remote_dir");
    FAIL() << "no exception";
  } catch (const PayloadError& error) {
    EXPECT_EQ(std::string(error.what()), "payload field remote_dir is missing");
  }
}

}  // namespace
}  // namespace norvane::json
