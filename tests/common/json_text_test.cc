/*
 * Checks the bound of 64 nesting levels from both sides of the limit, first as a yes or no over
 * raw text and then through the two parsing functions. One of these reports a failure as an error
 * with a text, the other as a discarded value.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(JsonTextTest, NestingIsBoundedOutsideStrings) {
  struct Row {
    std::string text;
    bool within;
  } rows[] = {
      {"", true},
      {"{\"a\":[1,{\"b\":2}]}", true},
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},
      {std::string(65, '{'), false},  // refused before the decoder sees it is cut off
      {"\"" + std::string(200, '[') + "\"", true},
      {"[\"\\\"" + std::string(200, '{') + "\"]", true},  // an escaped quote does not end the string
      {std::string(100000, '['), false},
  };
  // Failure output is cut to 80 characters because one row is 100000 brackets long.
  for (const auto& r : rows) EXPECT_EQ(JsonDepthWithin(r.text), r.within) << r.text.substr(0, 80);
}

TEST(JsonTextTest, ParseReportsDepthAndSyntax) {
  auto deep = ParseJsonText(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "JSON nested deeper than 64 levels");
  EXPECT_FALSE(ParseJsonText("{").ok());
  ASSERT_TRUE(ParseJsonText("{\"a\":[1]}").ok());
  EXPECT_TRUE(ParseJsonOrDiscarded(std::string(70, '[') + std::string(70, ']')).is_discarded());
  EXPECT_EQ(ParseJsonOrDiscarded("[1]"), nlohmann::json::array({1}));
}

}  // namespace
}  // namespace ds
