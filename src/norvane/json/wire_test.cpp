#include "norvane/json/wire.h"

#include <gtest/gtest.h>

namespace norvane::json {
namespace {

TEST(Wire, DumpKeepsKeyOrderAndEscapesNonAscii) {
  Json reply;
  reply["command_id"] = 7;
  reply["command_type"] = "shell";
  reply["result"] = {{"ok", true}, {"stdout", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"}};
  EXPECT_EQ(dump_wire(reply),
            R"({"command_id":7,"command_type":"shell","result":{"ok":true,"stdout":"caf\u00e9 \u2713 \ud83d\ude00"}})");
}

TEST(Wire, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  EXPECT_EQ(dump_wire(Json("a\xff" "b")), R"("a\ufffdb")");
}

TEST(Wire, ParseRejectsNonJson) {
  EXPECT_FALSE(parse("not json").has_value());
  EXPECT_FALSE(parse("").has_value());
  EXPECT_TRUE(parse("[1]").has_value());
}

TEST(Wire, ParseRefusesNestingBeyondTheLimit) {
  // `depth` arrays or objects, each holding the next; the innermost holds 0.
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "0";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse(nested(MAX_NESTING, "[", "]")).has_value());
  EXPECT_TRUE(parse(nested(MAX_NESTING, R"({"a":)", "}")).has_value());
  for (const std::string& text : {nested(MAX_NESTING + 1, "[", "]"), nested(MAX_NESTING + 1, R"({"a":)", "}"),
                                  R"({"command_id":)" + nested(100'000, "[", "]") + "}"}) {
    EXPECT_FALSE(parse(text).has_value());
    try {
      parse_checked(text);
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      EXPECT_STREQ(e.what(), "JSON nested deeper than 128 levels");
    }
  }
}

TEST(Wire, LooseTruthTable) {
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"null", false}, {"0", false}, {"0.0", false}, {"\"\"", false},
      {"[]", false},    {"{}", false},   {"true", true}, {"1", true},   {"-2", true},
      {"0.5", true},    {"\"x\"", true}, {"[0]", true},  {"{\"a\":0}", true},
  };
  for (const auto& [text, expected] : cases) {
    Json value = Json::parse(text);
    EXPECT_EQ(loosely_true(&value), expected) << text;
  }
  EXPECT_FALSE(loosely_true(nullptr));
}

TEST(Wire, AsText) {
  EXPECT_EQ(as_text(Json("Shell")), "Shell");
  EXPECT_EQ(as_text(Json(nullptr)), "null");
  EXPECT_EQ(as_text(Json(42)), "42");
}

}  // namespace
}  // namespace norvane::json
