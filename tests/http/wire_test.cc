// The answer as written on the wire: framing fields are the server's own, whatever a handler set.
#include "http/detail/wire.h"

#include <gtest/gtest.h>

namespace ds::http::detail {
namespace {

// Passes the fields to Add in list order, so the expected text can pin the order they are written
// in.
Response Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> fields = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  for (auto& [k, v] : fields) r.headers.Add(k, v);
  return r;
}

// The version is written as a number: 11 is HTTP/1.1, 10 is HTTP/1.0. A 1.1 connection stays open
// by default, so just closing it needs a Connection field; 1.0 is the reverse. For the relayed
// 502, the length comes from the body: "abc" gives 3, not the 99 that was set, and the lower-case
// "connection" is dropped too. A field with a line break in its value, or a blank or nothing as
// its name, is left out whole.
TEST(WireTest, Responses) {
  struct Case {
    const char* name;
    Response res;
    unsigned version;
    bool keep_alive;
    const char* wire;
  } cases[] = {
      {"plain", Answer(200, "{}", {{"Content-Type", "application/json"}}), 11, true,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"close", Answer(404, "x"), 11, false,
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
      {"1.0 keep-alive", Answer(200, ""), 10, true,
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"no content", Answer(204, "", {{"Content-Length", "9"}}), 11, true, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"relayed framing replaced",
       Answer(502, "abc",
              {{"Transfer-Encoding", "chunked"}, {"Content-Length", "99"}, {"connection", "upgrade"}}),
       11, true, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nabc"},
      {"line breaks left out",
       Answer(200, "", {{"X-A", "1\r\nSet-Cookie: s=1"}, {"X B", "2"}, {"", "3"}, {"X-C", "ok"}}), 11, true,
       "HTTP/1.1 200 OK\r\nX-C: ok\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerializeResponse(c.res, c.version, c.keep_alive), c.wire) << c.name;
  }
}

}  // namespace
}  // namespace ds::http::detail
