/*
 * Checks which registered pattern a method and path resolve to, and which parameters come with the
 * match. One table runs against a single router whose routes overlap on purpose, so each row shows
 * a choice between a literal, a parameter and a wildcard, or no match. A second test covers two
 * patterns that clash at registration.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace ds::http {
namespace {

// Matching is separate for each method: /ds/group/many is a literal for DELETE, while GET takes
// "many" as the id. A parameter needs a non-empty segment, so /ds/group/ finds nothing. A
// wildcard's value keeps its leading slash, as in "/a/b".
TEST(RouterTest, LiteralBeatsParamBeatsWildcard) {
  Router r;
  auto h = [](Context&) {};
  r.Add({"DELETE", "/ds/group/:id"}, h);
  r.Add({"DELETE", "/ds/group/many"}, h);
  r.Add({"GET", "/ds/group/:id"}, h);
  r.Add({"GET", "/ds/a/:x/b"}, h);
  r.Add({"GET", "/ds/a/lit/c"}, h);
  r.Add({"GET", "/ds/swagger/*any"}, h);
  r.Add({"GET", "/ds/field/custom/:tableId/:fid"}, h);
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no route
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"DELETE", "/ds/group/many", "/ds/group/many", {}},
      {"DELETE", "/ds/group/42", "/ds/group/:id", {{"id", "42"}}},
      {"GET", "/ds/group/many", "/ds/group/:id", {{"id", "many"}}},
      {"PUT", "/ds/group/42", nullptr, {}},
      {"GET", "/ds/group/", nullptr, {}},
      {"GET", "/ds/group/1/2", nullptr, {}},
      // Backtracking: "lit" is a literal for /c only; /b falls back to the parameter.
      {"GET", "/ds/a/lit/b", "/ds/a/:x/b", {{"x", "lit"}}},
      {"GET", "/ds/a/lit/c", "/ds/a/lit/c", {}},
      {"GET", "/ds/swagger/index.html", "/ds/swagger/*any", {{"any", "/index.html"}}},
      {"GET", "/ds/swagger/a/b", "/ds/swagger/*any", {{"any", "/a/b"}}},
      {"GET", "/ds/field/custom/t1/f2", "/ds/field/custom/:tableId/:fid", {{"tableId", "t1"}, {"fid", "f2"}}},
      {"GET", "relative", nullptr, {}},
  };
  for (const auto& c : cases) {
    Router::Match m;
    bool found = r.Find(c.method, c.path, &m);
    ASSERT_EQ(found, c.pattern != nullptr) << c.method << " " << c.path;
    // The match is inspected after a successful Find, since m.info would have no route to point to
    // otherwise.
    if (!found) continue;
    EXPECT_EQ(m.info->pattern, c.pattern) << c.path;
    EXPECT_EQ(m.params, c.params) << c.path;
  }
}

TEST(RouterTest, DuplicateRouteIsRejected) {
  Router r;
  r.Add({"GET", "/ds/x/:id"}, [](Context&) {});
  // The parameter name does not tell routes apart: :id and :other match the same paths, so the
  // second Add throws.
  EXPECT_THROW(r.Add({"GET", "/ds/x/:other"}, [](Context&) {}), std::logic_error);
}

}  // namespace
}  // namespace ds::http
