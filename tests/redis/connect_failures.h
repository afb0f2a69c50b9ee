// Shared check of start-up connection failures for the single and cluster clients.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "redis/client.h"

namespace ds::redis {

struct ConnectFailure {
  const char* name;
  std::function<void(ClientOptions&)> change;  // applied to the working options
  const char* expect;                          // part of the error text
};

// Every case must fail to Connect with the wiring's "Redis客户端Ping错误: " text, name its cause, and
// never show the password it was given.
inline void ExpectConnectFailures(const ClientOptions& base, const std::vector<ConnectFailure>& cases) {
  for (const auto& c : cases) {
    ClientOptions o = base;
    c.change(o);
    auto r = Connect(o);
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string& text = r.error().Text();
    EXPECT_EQ(text.rfind("Redis客户端Ping错误: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.name << ": " << text;
    if (!o.password.empty())
      EXPECT_EQ(text.find(o.password), std::string::npos) << "password leaked: " << text;
  }
}

}  // namespace ds::redis
