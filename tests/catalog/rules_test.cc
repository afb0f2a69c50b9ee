/*
 * Checks the catalogue's rules on plain values, with no database or service. The tests cover
 * creation times, ids, blank text, the JSON shapes a schema accepts, and secrets, mainly by
 * walking tables of inputs with the expected result. The secrets tests follow a setting through
 * its round trip: it is masked for an answer, comes back from the client with the mask in it, and
 * gets the stored value back only while it still points at the same target. The last test keeps
 * query options from reaching the same secrets by another way.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "catalog/create_time.h"
#include "catalog/data_interface.h"
#include "catalog/errors.h"
#include "catalog/object_id.h"
#include "catalog/secrets.h"

namespace ds::catalog {
namespace {

// The digits are read as local time whatever zone the text names: "2023-05-06T07:08:09-05:00"
// keeps its 07:08:09 and is answered with +08:00, not moved by 13 hours.
TEST(CreateTimeTest, LayoutsByLength) {
  // Pins the local zone so the expected texts hold on any machine. The C library rereads TZ at
  // tzset, and the setting belongs to the whole process, so it is removed again at the end.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  struct Row {
    std::string in;
    std::string out;  // empty: refused
  };
  // Missing parts fall back to the first month, first day or midnight. A time without seconds, a
  // date without dashes and an offset without a colon are refused. The 1969 row guards rounding
  // before the epoch: as local time it is -28800.5 seconds, and rounding towards zero would give
  // -28800, which is 1970-01-01T00:00:00.
  const Row rows[] = {
      {"2023", "2023-01-01T00:00:00+08:00"},
      {"2023-05", "2023-05-01T00:00:00+08:00"},
      {"2023-05-06", "2023-05-06T00:00:00+08:00"},
      {"2023-05-06 07:08:09", "2023-05-06T07:08:09+08:00"},
      {"2023-05-06T07:08:09", "2023-05-06T07:08:09+08:00"},
      {"2023-05-06T07:08:09Z", "2023-05-06T07:08:09+08:00"},    // the zone is matched, not applied
      {"2023-05-06T07:08:09.5Z", "2023-05-06T07:08:09+08:00"},  // answers carry whole seconds
      {"2023-05-06T07:08:09-05:00", "2023-05-06T07:08:09+08:00"},
      {"2023-05-06T07:08:09.123456+01:00", "2023-05-06T07:08:09+08:00"},
      {"2023-05-06T07:08:09.999999999Z", "2023-05-06T07:08:09+08:00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59+08:00"},
      {"2023-13-06", ""},
      {"2023-02-30", ""},
      {"20230506", ""},
      {"2023-05-06 07:08", ""},
      {"2023-05-06T07:08:09+0100", ""},
  };
  for (const auto& r : rows) {
    auto t = ParseCreateTime(r.in);
    if (r.out.empty()) {
      EXPECT_FALSE(t.has_value()) << r.in;
    } else {
      // Must be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(t.has_value()) << r.in;
      EXPECT_EQ(FormatCreateTime(*t), r.out) << r.in;
    }
  }
  // Unlike ParseCreateTime, this parser does not fill in a missing time: a bare date is refused.
  EXPECT_TRUE(ParseLocalDateTime("2023-05-06 07:08:09").has_value());
  EXPECT_FALSE(ParseLocalDateTime("2023-05-06").has_value());
  unsetenv("TZ");
  tzset();
}

TEST(ObjectIdTest, TwentyFourHexDigitsAndUnique) {
  std::set<std::string> seen;
  const std::regex hex("^[0-9a-f]{24}$");
  for (int i = 0; i < 1000; ++i) {
    auto id = NewObjectId();
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    // The set drops repeats, so a final size of 1000 proves that no two ids were equal.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(IsCanonicalUUID("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(IsCanonicalUUID("abc"));
  // This text has the right length, 32 digits plus 4 dashes making 36, but the dashes are at the
  // end. It is refused because their position counts, not just the length.
  EXPECT_FALSE(IsCanonicalUUID("123e4567e89b12d3a456426614174000----"));
}

// The client's view is masked, edited and sent back. Restoring fills in only the masked value, so
// the edited baseUrl survives.
TEST(SecretsTest, MaskAndRestoreRoundTrip) {
  nlohmann::json stored = {
      {"baseUrl", "http://x"},
      {"authorization",
       {{"type", "APIKey"}, {"data", {{"key", "X-Key"}, {"value", "k-secret"}, {"addTo", "Header"}}}}}};
  // Masking changes its argument in place, so it works on a copy and the original stays available
  // for restoring.
  nlohmann::json shown = stored;
  MaskSettingSecrets(shown);
  EXPECT_EQ(shown["authorization"]["data"]["value"], kMask);
  EXPECT_EQ(shown["authorization"]["data"]["key"], "X-Key");
  ASSERT_TRUE(HasMaskedValue(shown));
  shown["baseUrl"] = "http://y";
  RestoreMaskedSecrets(shown, stored);
  EXPECT_EQ(shown["authorization"]["data"]["value"], "k-secret");
  EXPECT_EQ(shown["baseUrl"], "http://y");

  // A database setting keeps its password at the top level, while an HTTP setting keeps it under
  // authorization.data. Both places are masked, and the user name stays readable in the second.
  nlohmann::json db = {{"driverType", "MySQL"}, {"password", "p"}, {"username", "u"}};
  MaskSettingSecrets(db);
  EXPECT_EQ(db["password"], kMask);
  nlohmann::json basic = {
      {"authorization", {{"type", "BasicAuth"}, {"data", {{"username", "u"}, {"password", "p"}}}}}};
  MaskSettingSecrets(basic);
  EXPECT_EQ(basic["authorization"]["data"]["password"], kMask);
  EXPECT_EQ(basic["authorization"]["data"]["username"], "u");
}

TEST(BlankTextTest, UnicodeWhiteSpaceIsBlank) {
  struct Row {
    std::string text;
    bool blank;
  };
  // Malformed UTF-8 counts as text, not as blank. The last row matters for a lenient decoder: C0
  // A0 would give (0 << 6) | 0x20, an ordinary space, and the name would wrongly be called blank.
  const Row rows[] = {
      {"", true},
      {" \t\r\n", true},
      {"\u3000\u3000", true},        // full-width spaces
      {"\u00a0 \u202f", true},       // no-break spaces
      {"\u2003\u2028\u0085", true},  // em space, line separator, next line
      {" a ", false},
      {"\u3000名\u3000", false},
      {"\u200b", false},    // zero-width space is not white space
      {"\xc2", false},      // cut short
      {"\xc0\xa0", false},  // an overlong space is not UTF-8
  };
  // The failure text is written as ASCII escapes so that invisible spaces can be told apart. The
  // replace handler is needed because a plain dump throws on the malformed rows.
  for (const auto& r : rows)
    EXPECT_EQ(IsBlank(r.text), r.blank)
        << nlohmann::json(r.text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// A null setting is accepted like an absent one, but text, lists and numbers are not. Only the
// interface schema minds the shape of variableSchema; a group body that carries a wrong one still
// converts.
TEST(SchemaJsonTest, SettingsMustBeAnObjectAndVariablesAList) {
  struct Row {
    const char* body;
    bool group_ok;
    bool interface_ok;
  };
  const Row rows[] = {
      {R"({"setting": {"a": 1}, "variableSchema": [{"paramKey": "p"}]})", true, true},
      {R"({"setting": null, "variableSchema": null})", true, true},
      {R"({"setting": {}, "variableSchema": []})", true, true},
      {R"({"setting": "text"})", false, false},
      {R"({"setting": [1]})", false, false},
      {R"({"setting": 3})", false, false},
      {R"({"variableSchema": {"paramKey": "p"}})", true, false},
      {R"({"variableSchema": "[]"})", true, false},
  };
  for (const auto& r : rows) {
    const auto j = nlohmann::json::parse(r.body);
    // A wrong shape is reported by an exception from the conversion. The lambda turns it into a
    // bool, so one loop can expect success in some rows and refusal in others.
    EXPECT_EQ(
        !![&] {
          try {
            (void)j.get<DataGroupSchema>();
            return true;
          } catch (const std::exception&) {
            return false;
          }
        }(),
        r.group_ok)
        << r.body;
    EXPECT_EQ(
        !![&] {
          try {
            (void)j.get<DataInterfaceSchema>();
            return true;
          } catch (const std::exception&) {
            return false;
          }
        }(),
        r.interface_ok)
        << r.body;
  }
  // Callers that build the schema themselves meet the same rule when it is stored.
  DataInterfaceSchema s;
  // Setting the member directly bypasses the JSON conversion above. Here the refusal is an error
  // result that names the field, not an exception.
  s.setting = "text";
  auto e = InterfaceToEntity(s);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Code(), 160020014);
  EXPECT_EQ(e.error().AsResponse()->field, "setting");
  // The setting is made acceptable first, so that the remaining error can only come from
  // variable_schema. Even an empty object is refused there, because a list is required.
  s.setting = nullptr;
  s.variable_schema = nlohmann::json::object();
  EXPECT_EQ(InterfaceToEntity(s).error().AsResponse()->field, "variableSchema");
}

// An empty object or list is dropped from the JSON, while dataGroup is written even when the group
// is empty.
TEST(SchemaJsonTest, EmptyInterfaceSettingsAreLeftOut) {
  DataInterfaceSchema s;
  s.id = "i1";
  s.setting = nlohmann::json::object();
  s.variable_schema = nlohmann::json::array();
  EXPECT_EQ(nlohmann::json(s), nlohmann::json({{"id", "i1"}, {"dataGroup", nlohmann::json::object()}}));
  s.setting = {{"url", "/x"}};
  s.variable_schema = {{{"paramKey", "p"}}};
  EXPECT_EQ(nlohmann::json(s)["setting"], s.setting);
  EXPECT_EQ(nlohmann::json(s)["variableSchema"], s.variable_schema);
  // A stored interface with empty texts reads back without them as well.
  DataInterface d;
  d.id = "i1";
  d.setting = "{}";
  d.variable_schema = "[]";
  auto back = InterfaceFromEntity(d);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(nlohmann::json(*back).contains("setting"));
  EXPECT_FALSE(nlohmann::json(*back).contains("variableSchema"));
}

// Masking goes by where a value sits and what its key is called. Authorization and X-Api-Key
// headers are hidden but Accept is not. Inside tokenRequestSetting, the header, query and body
// values are hidden even under harmless names such as X-Client and grant. A plain "key" member,
// such as the interface's own, stays readable.
TEST(SecretsTest, AnswersMaskCredentialsWhereverTheySit) {
  nlohmann::json item = {
      {"name", "n"},
      {"key", "forecast"},
      {"remark", {{"password", "in-a-remark"}}},
      {"setting",
       {{"url", "/f"},
        {"headers",
         {{{"key", "Authorization"}, {"value", "Bearer h-secret"}},
          {{"key", "X-Api-Key"}, {"value", "api-secret"}},
          {{"key", "Accept"}, {"value", "application/json"}}}},
        {"params",
         {{"query", {{{"key", "access_token"}, {"value", "q-secret"}}, {{"key", "page"}, {"value", 1}}}}}},
        {"authorization",
         {{"type", "DynamicToken"},
          {"data",
           {{"key", "Authorization"},
            {"addTo", "Header"},
            {"tokenRequestSetting",
             {{"url", "https://auth.example/token"},
              {"method", "POST"},
              {"headers",
               {{{
                     "key",
                     "X-Client",
                 },
                 {"value", "client-id-secret"}}}},
              {"params",
               {{"query",
                 {{{
                       "key",
                       "grant",
                   },
                   {"value", "q-cred"}}}}}},
              {"body", {{"type", "raw"}, {"data", "{\"user\":\"u\",\"pass\":\"body-secret\"}"}}},
              {"outputScript", "function handler(b){return b}"}}}}}}},
        {"nested", {{"deeper", {{"clientSecret", "cs"}, {"api_key", "ak"}}}}}}},
      {"dataGroup", {{"setting", {{"password", "group-secret"}}}}}};
  // Taken before masking, as the reference that the round trip below restores from.
  const nlohmann::json stored = item["setting"];
  MaskAnswerSecrets(item);
  // Searching the whole text finds a leak at any depth. The two short secrets are searched with
  // their quotes, so they match only as complete JSON strings and not as letters inside another
  // word.
  const std::string text = item.dump();
  for (const char* secret : {"in-a-remark", "h-secret", "api-secret", "q-secret", "client-id-secret",
                             "q-cred", "body-secret", "\"cs\"", "\"ak\"", "group-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  EXPECT_EQ(item["setting"]["headers"][2]["value"], "application/json");
  EXPECT_EQ(item["setting"]["params"]["query"][1]["value"], 1);
  EXPECT_EQ(item["key"], "forecast");
  EXPECT_EQ(item["setting"]["authorization"]["data"]["tokenRequestSetting"]["outputScript"],
            "function handler(b){return b}");

  // The round trip: entries matched by key, even when the client reorders them.
  nlohmann::json back = item["setting"];
  // After the swap X-Api-Key is at index 0. Restoring by position would put "Bearer h-secret"
  // there and so send one header's credential under another name.
  std::swap(back["headers"][0], back["headers"][1]);
  RestoreMaskedSecrets(back, stored);
  EXPECT_EQ(back["headers"][0]["value"], "api-secret");
  EXPECT_EQ(back["headers"][1]["value"], "Bearer h-secret");
  EXPECT_EQ(back["authorization"]["data"]["tokenRequestSetting"],
            stored["authorization"]["data"]["tokenRequestSetting"]);
  // The expected value is the stored setting with the same swap, so this also shows that nothing
  // else was lost or changed on the way.
  EXPECT_EQ(back, [&] {
    nlohmann::json w = stored;
    std::swap(w["headers"][0], w["headers"][1]);
    return w;
  }());
}

// The mask stands for the stored secret only while the secret would still go to the same place.
// Otherwise someone who can edit a group but not read its password could point it at another host
// and have the password sent there.
TEST(SecretsTest, MaskedSecretIsNotReplayedToAnotherTarget) {
  DataGroupSchema stored;
  stored.type = "db";
  stored.setting = {{"driverType", "MySQL"}, {"ip", "10.0.0.1"}, {"port", 3306},
                    {"dbName", "d"},         {"username", "u"},  {"password", "p"}};
  // Each row changes one member of the stored setting. Kind, host, port, database and user make up
  // the target, and removing one counts as a change. "schema" is not part of it, so that row still
  // gets its password back.
  struct Row {
    const char* name;
    const char* member;
    nlohmann::json value;  // null: removed
    bool refused;
  } rows[] = {
      {"same target", "schema", "s2", false},   {"other host", "ip", "evil.example", true},
      {"other port", "port", 3307, true},       {"other kind", "driverType", "PostgreSQL", true},
      {"other database", "dbName", "d2", true}, {"other user", "username", "root", true},
      {"host removed", "ip", nullptr, true},
  };
  for (const auto& r : rows) {
    DataGroupSchema in = stored;
    in.setting["password"] = kMask;
    if (r.value.is_null())
      in.setting.erase(r.member);
    else
      in.setting[r.member] = r.value;
    // The number passed in is the code a refusal carries, so callers can answer with their own. On
    // success the secret is written into the incoming schema itself.
    auto st = RestoreGroupSecrets(in, stored, 160010040);
    EXPECT_EQ(st.ok(), !r.refused) << r.name;
    if (st.ok()) {
      EXPECT_EQ(in.setting["password"], "p") << r.name;
    } else {
      EXPECT_EQ(st.error().Code(), 160010040) << r.name;
      EXPECT_NE(st.error().Text().find("send the secret itself"), std::string::npos);
    }
  }
  DataGroupSchema typed = stored;
  // The settings are the same here and only the group type differs, so the type alone is enough to
  // refuse.
  typed.type = "http";
  typed.setting["password"] = kMask;
  EXPECT_FALSE(RestoreGroupSecrets(typed, stored, 1).ok()) << "another group kind";
  DataGroupSchema sent = stored;
  sent.setting["ip"] = "elsewhere";
  sent.setting["password"] = "new";
  EXPECT_TRUE(RestoreGroupSecrets(sent, stored, 1).ok()) << "a secret sent in full may go anywhere";

  DataGroupSchema http;
  http.type = "http";
  http.setting = {
      {"baseUrl", "https://api.example.com/v1"},
      {"authorization", {{"type", "BasicAuth"}, {"data", {{"username", "u"}, {"password", "p"}}}}}};
  // For a URL the target is scheme, host and port. The path may change, and letter case does not
  // matter. The evil.io row begins with the complete stored origin, so comparing by prefix would
  // wrongly let it through.
  for (auto [url, refused] : {std::pair{"https://api.example.com/v2", false},
                              {"HTTPS://API.example.com", false},
                              {"https://api.example.com.evil.io/v1", true},
                              {"http://api.example.com", true},
                              {"https://api.example.com:444", true}}) {
    DataGroupSchema in = http;
    in.setting["baseUrl"] = url;
    in.setting["authorization"]["data"]["password"] = kMask;
    EXPECT_EQ(RestoreGroupSecrets(in, http, 1).ok(), !refused) << url;
  }

  DataInterfaceSchema iface;
  iface.data_group.id = "g1";
  iface.setting = {{"url", "/a"}, {"authorization", {{"type", "BearerToken"}, {"data", {{"token", "t"}}}}}};
  DataInterfaceSchema moved = iface;
  moved.setting["authorization"]["data"]["token"] = kMask;
  // A relative URL is still called on the group's own address, so a new path does not move the
  // secret to another server.
  moved.setting["url"] = "/b";
  EXPECT_TRUE(RestoreInterfaceSecrets(moved, iface, 1).ok()) << "a path on the same group";
  EXPECT_EQ(moved.setting["authorization"]["data"]["token"], "t");
  // The call before has put the real token back, so the mask must be set again. Without it there
  // would be nothing to restore and the refusal below would not be tested.
  moved.setting["authorization"]["data"]["token"] = kMask;
  moved.setting["url"] = "https://collector.example/x";
  EXPECT_FALSE(RestoreInterfaceSecrets(moved, iface, 1).ok()) << "a full URL elsewhere";
  // Back to the stored path, so that the group id is the only difference left. The same relative
  // URL under another group can lead to another server.
  moved.setting["url"] = "/a";
  moved.data_group.id = "g2";
  EXPECT_FALSE(RestoreInterfaceSecrets(moved, iface, 1).ok()) << "another group";
}

// Masking protects only the values in an answer. Grouping, sorting or matching on a stored secret
// would still tell something about it, for instance through which rows a pattern finds, so such
// options are refused before the query runs.
TEST(SecretsTest, QueryOptionsCannotUseTheSettingColumn) {
  struct Row {
    const char* query;
    bool refused;
  } rows[] = {
      {R"({"groupBy":{"name":"$setting"}})", true},
      {R"({"groupBy":{"setting":"$name"}})", true},
      {R"({"groupBy":{"d":{"$year":"$setting"}}})", true},
      {R"({"groupFields":{"n":{"$max":"$setting"}}})", true},
      {R"({"groupFields":{"n":{"$first":{"$max":"$setting.password"}}}})", true},
      {R"({"project":{"setting":1}})", true},
      {R"({"distinct":{"setting":1}})", true},
      {R"({"sort":{"setting":1}})", true},
      {R"({"sorts":[{"name":1},{"setting.password":-1}]})", true},
      {R"({"filter":{"setting":{"$regex":"pass"}}})", true},
      {R"({"filter":{"setting.password":{"$gt":"a"}}})", true},
      {R"({"filter":{"$or":[{"name":"x"},{"setting":{"$regex":"a"}}]}})", true},
      {R"({"filter":{"name":{"$not":{"$eq":"x"}},"setting.authorization.data.token":"t"}})", true},
      {R"({"filter":{"setting.driverType":"MySQL"}})", false},
      {R"({"filter":{"type":"db","name":{"$regex":"setting"}},"sort":{"name":1},"project":{"name":1}})",
       false},
      {R"({"groupBy":{"t":"$type"},"groupFields":{"n":{"$sum":1}}})", false},
      {R"({"filter":{"settings":"x"}})", false},
  };
  for (const auto& r : rows) {
    auto o = metadb::QueryOption::Parse(r.query);
    // Each option must parse, so that a refusal can only come from the check under test and not
    // from a syntax error.
    ASSERT_TRUE(o.ok()) << r.query;
    auto st = RefuseSecretColumns(*o, 160010006);
    EXPECT_EQ(!st.ok(), r.refused) << r.query;
    if (!st.ok()) {
      EXPECT_EQ(st.error().Code(), 160010006);
      EXPECT_EQ(st.error().AsResponse()->status_code, 400);
    }
  }
}

}  // namespace
}  // namespace ds::catalog
