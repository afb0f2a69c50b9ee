/*
 * Checks that when a step fails, the clean-ups registered by the earlier steps run once each in
 * reverse order, and that the failing step's own error is returned.
 */
#include "app/wiring.h"

#include <gtest/gtest.h>

namespace ds::app {
namespace {

TEST(WiringTest, FailedStepRunsEarlierCleanUpsInReverse) {
  std::vector<std::string> order;
  Wiring w;
  for (const char* name : {"redis", "etcd", "metadb"}) {
    ASSERT_TRUE(w.Step(name, [&] {
                   // The clean-up runs after the loop has ended, so it must hold name by value.
                   w.OnCleanUp(name, [&order, name] { order.push_back(name); });
                   return Ok();
                 }).ok());
  }
  auto st = w.Step("platform", [] { return Status(Error::Plain("boom")); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "boom");
  EXPECT_EQ(order, (std::vector<std::string>{"metadb", "etcd", "redis"}));
  EXPECT_TRUE(w.Pending().empty());
  w.RunCleanUps();  // nothing runs twice
  EXPECT_EQ(order.size(), 3u);
}

}  // namespace
}  // namespace ds::app
