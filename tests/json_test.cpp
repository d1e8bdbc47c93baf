#include "platform/json.h"

#include <gtest/gtest.h>

using namespace kvitor;
using json::Json;

TEST(JsonStyle, OneLineWithSpacedSeparatorsAndUnescapedText) {
  Json v = Json::parse(R"({"b": [1, 2.5, "Оплата ₽"], "a": {"x": null, "y": true}})");
  EXPECT_EQ(json::dump(v), R"({"a": {"x": null, "y": true}, "b": [1, 2.5, "Оплата ₽"]})");
  json::Ordered o;
  o["z"] = 1500.0;
  o["a"] = 1;
  EXPECT_EQ(json::dump(o), R"({"z": 1500.0, "a": 1})");  // order kept, whole doubles keep ".0"
  EXPECT_EQ(json::dump(Json("кавычка \" и \n")), R"("кавычка \" и \n")");
  EXPECT_EQ(json::dump(Json::object()), "{}");
}

TEST(JsonStyle, InvalidUtf8IsReplacedNotThrown) {
  std::string bad = "a\xff" "b";
  EXPECT_NO_THROW(json::dump(Json(bad)));
}

TEST(JsonText, TextOfEachKind) {
  struct Case { const char* doc; const char* text; } cases[] = {
      {R"({"v": "7701"})", "7701"},       {R"({"v": 7701})", "7701"},
      {R"({"v": 1500.5})", "1500.5"},     {R"({"v": 1500.0})", "1500.0"},
      {R"({"v": null})", ""},             {R"({})", ""},
      {R"({"v": -3})", "-3"},             {R"({"v": 123456789012})", "123456789012"},
      {R"({"v": true})", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::text(Json::parse(c.doc), "v"), c.text) << c.doc;
  EXPECT_EQ(json::text(Json::parse("[1]"), "v"), "");  // not an object
  EXPECT_EQ(json::text(Json("x"), "v"), "");
}

TEST(JsonParse, NeverThrows) {
  EXPECT_FALSE(json::parse("{not json"));
  EXPECT_FALSE(json::parse(""));
  ASSERT_TRUE(json::parse("[1]"));
  EXPECT_TRUE(json::parse("[1]")->is_array());
}

// Reading and writing values recurses once per level: a document from outside that nests
// deeper than the limit is refused before it can exhaust a thread's stack.
TEST(JsonParse, RefusesNestingPastTheLimit) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"a": )";
    return s + "null" + std::string(depth, '}');
  };
  EXPECT_TRUE(json::parse(arrays(json::MAX_DEPTH)));
  EXPECT_TRUE(json::parse(objects(json::MAX_DEPTH)));
  EXPECT_TRUE(json::parse_ordered(objects(json::MAX_DEPTH)));
  EXPECT_FALSE(json::parse(arrays(json::MAX_DEPTH + 1)));
  EXPECT_FALSE(json::parse(objects(json::MAX_DEPTH + 1)));
  EXPECT_FALSE(json::parse_ordered(arrays(json::MAX_DEPTH + 1)));
  EXPECT_THROW(json::parse_or_throw(arrays(1'000'000)), json::ParseError);
  // Brackets inside strings (escaped quotes included) are text, not nesting.
  std::string text = R"(["\")" + std::string(1000, '[') + R"(\\", "{{{"])";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].get<std::string>(), "\"" + std::string(1000, '[') + "\\");
}

// The error goes into the log: it says where the text stopped being JSON, never what it read
// (an answer may carry a token).
TEST(JsonParse, ParseOrThrowSaysWhereNeverWhat) {
  EXPECT_EQ(json::parse_or_throw(R"({"a": [1]})")["a"][0], 1);
  struct Case { std::string text, where; } cases[] = {
      {"{not json", "syntax error at byte 3 of 9"},  // "no" cannot begin "null"
      {R"({"token": "secret-token-0123" oops})", "syntax error at byte 31 of 35"},
      {R"(["secret-token-0123")", "the text ends too early (20 bytes)"},
      {R"({"n": 1e999, "t": "secret-token-0123"})", "a number out of range (38 bytes)"},
  };
  for (const auto& c : cases) {
    try {
      json::parse_or_throw(c.text);
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const json::ParseError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.where), std::string::npos) << what;
      EXPECT_EQ(what.find("secret"), std::string::npos) << what;
      EXPECT_EQ(what.find("oops"), std::string::npos) << what;
      EXPECT_EQ(what.find("1e999"), std::string::npos) << what;
    }
  }
}

TEST(JsonChars, CountsAndCutsCodePoints) {
  std::string s = "Чек№1₽";  // 6 characters, 12 bytes
  EXPECT_EQ(json::char_count(s), 6u);
  EXPECT_EQ(json::cut_chars(s, 2), "Че");
  EXPECT_EQ(json::cut_chars(s, 100), s);
  EXPECT_EQ(json::cut_chars("abc", 0), "");
  EXPECT_EQ(json::char_count("\xff\xfe"), 2u);  // broken bytes count one each
}
