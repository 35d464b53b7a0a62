/*
 * Exercises the wire layer: dump_wire's key order and ASCII escaping, the nesting limit, loose
 * truth, and the two size-minded paths, WireWriter and parse_taking. Each of those two is compared
 * with its simple counterpart, dump_wire or parse, on the same input. A fast path that differs in
 * any byte or value therefore fails here. Random ill-formed bytes, and long plain runs with one
 * special character at each offset, drive the escaping through both its word-at-a-time scan and
 * its slow path.
 */
#include "norvane/json/wire.h"

#include <random>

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

// MAX_NESTING levels must pass and one more must fail with the limit message. The 100000-deep
// array also shows the refusal comes from the callback before any document is built.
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

// For each value and piece size, the joined pieces must equal dump_wire's text. No piece may be
// empty while work remains, and every piece but the last must reach the piece size.
TEST(WireWriter, PiecesJoinToTheWholeText) {
  std::mt19937 random(11);
  std::string bytes(3000, '\0');
  // The cast keeps the low byte of each 32-bit draw, so any byte value can occur.
  for (auto& b : bytes) b = static_cast<char>(random());  // ill-formed UTF-8 everywhere
  const Json values[] = {
      Json(nullptr),
      Json(""),
      Json::object(),
      Json::array(),
      Json(bytes),
      Json("cut \xC3\n\xE2\x82\"\xF0\x9F\t\\\xE9\r end"),  // sequences cut by escaped characters
      Json::parse(R"({"a":[1,2.5,{"b":null,"c":[]}],"d":{},"e":"x\"y\\z\n\u0001\u007f~ end"})"),
      Json{{"command_id", 7}, {"result", {{"ok", true}, {"stdout", bytes}, {"stderr", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}}}},
  };
  for (const Json& value : values) {
    const std::string whole = dump_wire(value);
    // Sizes 1 and 7 split nearly every token, 1000 splits the 3000-byte strings, and 1 << 20
    // yields the whole text in one piece.
    for (const std::size_t piece_size : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{1} << 20}) {
      WireWriter writer(value, piece_size);
      std::string joined;
      while (!writer.done()) {
        const std::string_view piece = writer.next();
        ASSERT_FALSE(piece.empty());
        if (!writer.done()) {
          EXPECT_GE(piece.size(), piece_size);
        }
        joined += piece;
      }
      // Once done, next clears its buffer and returns an empty piece.
      EXPECT_EQ(writer.next(), "");
      EXPECT_EQ(joined, whole) << "piece size " << piece_size;
    }
  }
}

TEST(WireWriter, EscapesACharacterWhereverItFallsInALongPlainRun) {
  // Plain runs are scanned eight characters at a time: a character that
  // needs escaping, or that ends the run, must be seen at every offset.
  const std::string plain(40, 'A');
  // The specials lie below, at and beyond the plain range: control bytes, DEL, a two-byte sequence
  // and a lone high byte. They also include space and '~', the plain edge characters, which must
  // be copied unescaped.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\x01'), "\x7f", "\xc3\xa9", "\xff", " ", "~"};
  for (const std::string& special : specials) {
    // at runs from 0 to 40, placing the special at every position within an eight-byte word and in
    // the shorter tail.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const Json value = {{"text", plain.substr(0, at) + special + plain.substr(at)}};
      WireWriter writer(value, 16);
      std::string joined;
      while (!writer.done()) joined += writer.next();
      EXPECT_EQ(joined, dump_wire(value)) << at;
      // With threshold 8, every value here is long enough, but it is taken out only when it is
      // plain. parse_taking must match parse either way.
      EXPECT_EQ(parse_taking(dump_wire(value), 8), parse(dump_wire(value))) << at;
    }
  }
}

TEST(Wire, ObjectWithRoomKeepsALargeValueWhereItIs) {
  // Past its room an object copies its members, values included; within it,
  // a large text added early is never copied (its characters stay put).
  Json record = object_with_room(8);
  record["stdout"] = std::string(1 << 20, 'x');
  const char* text = record["stdout"].get_ref<const std::string&>().data();
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g"}) record[key] = 1;
  // Equal data pointers show the string was not copied while seven more members filled the room
  // reserved for 8.
  EXPECT_EQ(record["stdout"].get_ref<const std::string&>().data(), text);
}

TEST(Wire, ParseTakingGivesWhatParseGives) {
  // With a small threshold nearly every string is taken out of the text.
  const std::string deep = std::string(MAX_NESTING + 1, '[') + R"("long enough")" + std::string(MAX_NESTING + 1, ']');
  // Keys are never taken out. Escaped and non-ASCII strings are not plain. A string shaped like
  // parse_taking's marker text, and a duplicate key that drops one value, both force a full
  // reparse. The malformed texts must fail both ways.
  const std::string texts[] = {
      R"({"command_id":1,"payload":{"archive_b64":"QUJDREVG","list":["value one",{"x":"value two"}]}})",
      R"(  "a top-level string"  )",
      R"({"a key long enough" : "v", "b":"value"})",
      R"({"a":"with \"escaped\" quotes","b":"caf\u00e9 latte","c":"tab\there","d":"new\nline"})",
      "{\"raw\":\"caf\xc3\xa9 au lait\"}",
      R"(["\u0000large:0","a stand-in look-alike beside a long value"])",
      R"({"a":"first long value","a":"second long value"})",
      R"({"a":"unterminated object")",
      R"({"a":"unterminated string})",
      R"({"a" "missing colon"})",
      "{\"a\":\"raw \x01 control\"}",
      R"("one string" "then another")",
      deep,
  };
  for (const std::string& text : texts) {
    // Threshold 1 makes every plain string large, while 5 leaves the shortest ones in the text.
    for (const std::size_t large : {1, 5}) {
      const auto expected = parse(text);
      const auto taken = parse_taking(std::string(text), large);
      ASSERT_EQ(taken.has_value(), expected.has_value()) << text;
      if (expected) {
        EXPECT_EQ(*taken, *expected) << text;
      }
    }
  }
}

// The 4 * LARGE_STRING archive is the largest value, so it must keep the text's own buffer: its
// data pointer equals the original storage. The other large value is copied out, and the short one
// is parsed normally.
TEST(Wire, ParseTakingMovesTheLargestValueInsteadOfCopyingIt) {
  std::string archive(LARGE_STRING * 4, 'A');
  std::string text = R"({"command_type":"stage-archive","payload":{"archive_b64":")" + archive +
                     R"(","small":"kept","other":")" + std::string(LARGE_STRING, 'B') + R"("}})";
  const char* storage = text.data();
  const auto document = parse_taking(std::move(text));
  ASSERT_TRUE(document.has_value());
  const auto& value = (*document)["payload"]["archive_b64"].get_ref<const std::string&>();
  EXPECT_EQ(value, archive);
  EXPECT_EQ(value.data(), storage);
  EXPECT_EQ((*document)["payload"]["other"], std::string(LARGE_STRING, 'B'));
  EXPECT_EQ((*document)["payload"]["small"], "kept");
}

}  // namespace
}  // namespace norvane::json
