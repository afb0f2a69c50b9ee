/*
 * Checks JsonPathGet and WildcardMatch on small inputs. One document serves a table of paths, each
 * with the value it must give or a mark that nothing is found. The wildcard checks call the
 * matcher directly, apart from any path.
 */
#include "tmpl/json_path.h"

#include <gtest/gtest.h>

namespace ds::tmpl {
namespace {

using nlohmann::json;

TEST(JsonPathTest, ReadsTheDocumentedPathForms) {
  const json doc = json::parse(R"({
    "name": {"first": "Tom", "last": "Anderson"},
    "age": 37,
    "fav.movie": "Deer Hunter",
    "children": ["Sara", "Alex", "Jack"],
    "friends": [
      {"first": "Dale", "age": 44, "nets": ["ig", "fb"]},
      {"first": "Roger", "age": 68},
      {"first": "Jane", "age": 47}
    ],
    "#project": "p1",
    " a ": 1
  })");
  struct Case {
    const char* path;
    json expected;  // discarded: not found
  };
  // The mark for "not found" is a discarded value, which is distinct from a JSON null.
  const json missing = json(json::value_t::discarded);
  // "#" at the end counts a list; before a field it collects that field and skips elements without
  // it, so nets gives one inner list. #(...) takes the first match and #(...)# all of them: age>45
  // keeps 68 and 47. With no match the first form finds nothing, the second gives [].
  const Case cases[] = {
      {"name.last", "Anderson"},
      {"age", 37},
      {"children.1", "Alex"},
      {"children.3", missing},
      {"children.#", 3},
      {"fav\\.movie", "Deer Hunter"},
      {"fav.movie", missing},
      {"friends.#.first", json::array({"Dale", "Roger", "Jane"})},
      {"friends.#.nets", json::array({json::array({"ig", "fb"})})},
      {"friends.1.first", "Roger"},
      {"friends.#(first==\"Jane\").age", 47},
      {"friends.#(age>45)#.first", json::array({"Roger", "Jane"})},
      {"friends.#(first%\"D*\").age", 44},
      {"friends.#(first!%\"D*\")#.first", json::array({"Roger", "Jane"})},
      {"friends.#(nets).first", "Dale"},
      {"friends.#(age==99).first", missing},
      {"friends.#(first=\"Jane\").age", 47},
      {"friends.#(first=)#.age", json::array()},
      {"friends.#(age>)#.first", json::array()},
      {"children.#(==\"Jack\")", "Jack"},
      {"name.fi*", "Tom"},
      {"name.l?st", "Anderson"},
      {"#project", "p1"},
      {" a ", 1},
      {"a", missing},
      {"", missing},
      {"name", json{{"first", "Tom"}, {"last", "Anderson"}}},
  };
  for (const auto& c : cases) {
    auto got = JsonPathGet(doc, c.path);
    if (c.expected.is_discarded()) {
      EXPECT_FALSE(got.has_value()) << c.path << " gave " << got->dump();
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(*got, c.expected) << c.path;
    }
  }
}

// "?" stands for exactly one character, so the four-character h?lo cannot match hello. The C++
// "\\*" is a backslash and a star, which matches only a literal star.
TEST(JsonPathTest, WildcardsMatchRunsAndSingleCharacters) {
  EXPECT_TRUE(WildcardMatch("hello", "h*o"));
  EXPECT_TRUE(WildcardMatch("hello", "*"));
  EXPECT_TRUE(WildcardMatch("hello", "h?llo"));
  EXPECT_FALSE(WildcardMatch("hello", "h?lo"));
  EXPECT_TRUE(WildcardMatch("a*b", "a\\*b"));
  EXPECT_FALSE(WildcardMatch("axb", "a\\*b"));
}

}  // namespace
}  // namespace ds::tmpl
