// Where the tests find the local servers that scripts/services.sh starts; each can be moved with an
// environment variable.
#pragma once

#include <cstdlib>
#include <random>
#include <string>

namespace ds::testing {

inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline std::string RedisAddr() { return Env("DS_TEST_REDIS", "127.0.0.1:6379"); }
// Comma-separated masters of the local three-node Redis Cluster.
inline std::string RedisClusterAddrs() {
  return Env("DS_TEST_REDIS_CLUSTER", "127.0.0.1:7101,127.0.0.1:7102,127.0.0.1:7103");
}
inline std::string EtcdEndpoint() { return Env("DS_TEST_ETCD", "127.0.0.1:2379"); }
inline std::string PgHost() { return Env("DS_TEST_PG_HOST", "127.0.0.1"); }
inline int PgPort() { return std::atoi(Env("DS_TEST_PG_PORT", "5432").c_str()); }
inline std::string PgUser() { return Env("DS_TEST_PG_USER", "postgres"); }
inline std::string PgPassword() { return Env("DS_TEST_PG_PASSWORD", "postgres"); }
inline std::string MysqlHost() { return Env("DS_TEST_MYSQL_HOST", "127.0.0.1"); }
inline int MysqlPort() { return std::atoi(Env("DS_TEST_MYSQL_PORT", "3306").c_str()); }
inline std::string MysqlUser() { return Env("DS_TEST_MYSQL_USER", "ds"); }
inline std::string MysqlPassword() { return Env("DS_TEST_MYSQL_PASSWORD", "ds"); }

// A short random lower-case suffix for names that must not collide between concurrent test runs.
inline std::string UniqueSuffix(size_t n = 8) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
  return s;
}

}  // namespace ds::testing
