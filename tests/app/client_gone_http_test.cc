// A request whose client has gone away stops its work: the real data-service over HTTP, an interface
// whose statement runs long on the local PostgreSQL, and a client that closes its connection before the
// answer. The statement must leave the database server instead of running on for nobody.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http/test_client.h"
#include "sqldb/db.h"
#include "support/service_process.h"
#include "support/test_env.h"

namespace {

using ds::http::testing::Reply;
using ds::http::testing::Send;
using nlohmann::json;

std::string PgDsn() {
  return "host=" + ds::testing::PgHost() + " port=" + std::to_string(ds::testing::PgPort()) +
         " user=" + ds::testing::PgUser() + " password=" + ds::testing::PgPassword() +
         " dbname=postgres sslmode=disable";
}

// Statements of other sessions whose text holds `tag`, still running.
int Running(ds::sqldb::DB& db, const std::string& tag) {
  auto r = db.Query(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND "
      "position($1 in query) > 0",
      {tag});
  if (!r.ok() || r->rows.empty()) return -1;
  const auto& cell = r->rows[0][0];
  if (const auto* n = std::get_if<int64_t>(&cell)) return static_cast<int>(*n);
  if (const auto* s = std::get_if<std::string>(&cell)) return std::stoi(*s);
  return -1;
}

// Polls until `pred` holds or `limit` passes; the limit only bounds a broken run.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

TEST(ClientGoneTest, TheStatementOfAnAbandonedRequestIsCancelledOnTheServer) {
  // The statement timeout is far beyond the test: only the client's leaving can end the statement.
  ds::testing::ServiceProcess svc({.name = "client-gone",
                                   .redis_prefix = "gone:revoked:",
                                   .app = "  Invoke: {StatementTimeoutSec: 600}\n"});
  ASSERT_TRUE(svc.ok()) << svc.error();
  const ds::http::testing::HeaderList auth = {{"Authorization", "Bearer " + svc.Token()},
                                              {"Content-Type", "application/json"}};
  Reply r = Send(svc.port(), "POST", "/ds/group", auth,
                 json{{"name", "gone-pg"},
                      {"type", "db"},
                      {"setting",
                       {{"driverType", "Postgres"},
                        {"ip", ds::testing::PgHost()},
                        {"port", ds::testing::PgPort()},
                        {"username", ds::testing::PgUser()},
                        {"password", ds::testing::PgPassword()},
                        {"dbName", "postgres"}}}}
                     .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string group = r.Json()["InsertedID"];
  const std::string tag = "gone_" + ds::testing::UniqueSuffix(8);
  const std::string key = "k" + tag;
  r = Send(
      svc.port(), "POST", "/ds/interface", auth,
      json{{"name", key},
           {"key", key},
           {"dataGroup", {{"id", group}}},
           {"setting", {{"sendType", "query"}, {"rawMode", true}, {"sql", "SELECT pg_sleep(120) AS " + tag}}}}
          .dump());
  ASSERT_EQ(r.status, 200) << r.body;

  auto pg = ds::sqldb::Open("postgres", PgDsn());
  ASSERT_TRUE(pg.ok()) << pg.error().Text();

  // The request goes out on a raw connection that is closed without reading the answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(svc.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string body = "{}";
  const std::string request =
      "POST /ds/p/" + key + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + svc.Token() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(Eventually([&] { return Running(**pg, tag) == 1; }, std::chrono::seconds(20)))
      << "the statement never started\n"
      << svc.Output();
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return Running(**pg, tag) == 0; }, std::chrono::seconds(20)))
      << "the abandoned statement still runs";

  // The service goes on serving, the same interface included (cut short by a client that stays).
  EXPECT_EQ(Send(svc.port(), "GET", "/ds/group", auth).status, 200);
  (*pg)->Close();
}

}  // namespace
