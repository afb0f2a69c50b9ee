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

TEST(CreateTimeTest, LayoutsByLength) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  struct Row {
    std::string in;
    std::string out;  // empty: refused
  };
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
      ASSERT_TRUE(t.has_value()) << r.in;
      EXPECT_EQ(FormatCreateTime(*t), r.out) << r.in;
    }
  }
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
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(IsCanonicalUUID("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(IsCanonicalUUID("abc"));
  EXPECT_FALSE(IsCanonicalUUID("123e4567e89b12d3a456426614174000----"));
}

TEST(SecretsTest, MaskAndRestoreRoundTrip) {
  nlohmann::json stored = {
      {"baseUrl", "http://x"},
      {"authorization",
       {{"type", "APIKey"}, {"data", {{"key", "X-Key"}, {"value", "k-secret"}, {"addTo", "Header"}}}}}};
  nlohmann::json shown = stored;
  MaskSettingSecrets(shown);
  EXPECT_EQ(shown["authorization"]["data"]["value"], kMask);
  EXPECT_EQ(shown["authorization"]["data"]["key"], "X-Key");
  ASSERT_TRUE(HasMaskedValue(shown));
  shown["baseUrl"] = "http://y";
  RestoreMaskedSecrets(shown, stored);
  EXPECT_EQ(shown["authorization"]["data"]["value"], "k-secret");
  EXPECT_EQ(shown["baseUrl"], "http://y");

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
  for (const auto& r : rows)
    EXPECT_EQ(IsBlank(r.text), r.blank)
        << nlohmann::json(r.text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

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
  s.setting = "text";
  auto e = InterfaceToEntity(s);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Code(), 160020014);
  EXPECT_EQ(e.error().AsResponse()->field, "setting");
  s.setting = nullptr;
  s.variable_schema = nlohmann::json::object();
  EXPECT_EQ(InterfaceToEntity(s).error().AsResponse()->field, "variableSchema");
}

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

}  // namespace
}  // namespace ds::catalog
