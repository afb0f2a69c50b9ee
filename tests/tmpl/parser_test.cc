#include "tmpl/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace ds::tmpl {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseTemplateTest, ScriptsHoldTheirSubExpressions) {
  auto r = ParseTemplate("x {#a {{b}} {#c#}#} {{#$time.now}}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].inner, "x ");
  const Piece& script = (*r)[1];
  EXPECT_EQ(script.kind, PieceKind::kScript);
  EXPECT_EQ(script.inner, "a {{b}} {#c#}");
  ASSERT_EQ(script.children.size(), 4u);
  EXPECT_EQ(script.children[1].kind, PieceKind::kVariable);
  EXPECT_EQ(script.children[1].inner, "b");
  EXPECT_EQ(script.children[3].kind, PieceKind::kScript);
  EXPECT_EQ(script.children[3].inner, "c");
  EXPECT_EQ((*r)[3].kind, PieceKind::kTime);
  EXPECT_EQ((*r)[3].inner, ".now");
}

// A template arrives in a request body: nesting deep enough to exhaust the stack is refused with a
// syntax error, and nesting within the bound still parses.
TEST(ParseTemplateTest, DeepNestingIsRefused) {
  auto deep = ParseTemplate(Repeat("{#", 100000) + Repeat("#}", 100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Text().find("nested deeper than"), std::string::npos) << deep.error().Text();

  auto ok = ParseTemplate(Repeat("{#", 20) + "x" + Repeat("#}", 20));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  const Piece* p = &(*ok)[0];
  for (int level = 1; level < 20; ++level) {
    ASSERT_EQ(p->children.size(), 1u) << level;
    p = &p->children[0];
  }
  EXPECT_EQ(p->inner, "x");
}

// Many expressions side by side (each scan and each level walks only its own part of the text).
TEST(ParseTemplateTest, ManySiblingExpressions) {
  const int n = 100000;
  auto r = ParseTemplate(Repeat("{#a#}{{b}}", n));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u * n);
  EXPECT_EQ((*r)[2 * n - 2].inner, "a");
  EXPECT_EQ((*r)[2 * n - 1].kind, PieceKind::kVariable);
}

}  // namespace
}  // namespace ds::tmpl
