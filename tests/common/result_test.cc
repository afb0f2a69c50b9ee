/*
 * Checks that a Result carries either its value or its error through a chain of calls, and that an
 * Error keeps its code and text when it is given context or wrapped around a cause.
 */
#include "common/result.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Error::New400(160010001, "odd");
  return v / 2;
}

// 8 goes to 4 and then 2; 6 goes to 3, which the second Half refuses.
Result<int> Quarter(int v) {
  DS_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(ResultTest, PropagatesValueAndResponseError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Code(), 160010001);
  EXPECT_EQ(r.error().Text(), "odd");
}

TEST(ErrorTest, ContextKeepsInnerResponseErrorAndWrapKeepsCauseText) {
  Error inner = Error::New400(100030001, "存储错误");
  Error outer = Errorf(inner, "初始化数据库错误:{}", inner);
  EXPECT_EQ(outer.Text(), "初始化数据库错误:存储错误");
  ASSERT_TRUE(outer.IsResponse());
  EXPECT_EQ(outer.AsResponse()->code, 100030001);

  // A wrapped error holds two texts: Text() gives the cause, the response message what the caller
  // is told.
  Error wrapped = Error::Wrap(Error::Plain("no such table"), 400, 100030001, nullptr, "数据库错误");
  EXPECT_EQ(wrapped.Text(), "no such table");
  EXPECT_EQ(wrapped.AsResponse()->message, "数据库错误");

  EXPECT_FALSE(Error::Plain("x").IsResponse());
  EXPECT_EQ(Error::Plain("x").Code(), 0);
}

}  // namespace
}  // namespace ds
