/*
 * Checks how database connection settings turn into connection strings, compare with each other
 * and travel through JSON, and how a data source built on them becomes a stored data group row.
 * Most tests start from one fully filled settings object and vary the kind, so each kind shows
 * which members it uses and which it ignores. Parsing functions return a result that must be
 * checked before its value is read. The data source tests reuse the settings' map and connection
 * string to show that nothing is lost on the way.
 */
#include "model/db_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/db_data_source.h"

namespace ds {
namespace {

// Every connection member is filled whatever the kind, so a connection string that picked up a
// member of another kind would differ from the expected text. The password contains an @ to show
// that it is copied into the string unescaped.
DBSettings Net(DBType t) {
  DBSettings s;
  s.driver_type = t;
  s.username = "u";
  s.password = "p@ss";
  s.ip = "db.local";
  s.port = 3307;
  s.db_name = "shop";
  s.oracle_server_name = "ORCL";
  s.file_path = "/data/x.db";
  s.access_dbq = "C:/db.mdb";
  return s;
}

TEST(DBSettingsTest, ConnectionStringOfEveryKind) {
  struct Case {
    DBType type;
    const char* dsn;
  } cases[] = {
      {DBType::DS_MySQL, "u:p@ss@tcp(db.local:3307)/shop?charset=utf8&parseTime=true"},
      {DBType::DS_MariaDB, "u:p@ss@tcp(db.local:3307)/shop?charset=utf8&parseTime=true"},
      {DBType::DS_Postgres, "host=db.local port=3307 user=u password=p@ss dbname=shop sslmode=disable"},
      {DBType::DS_SQLServer, "server=db.local;port=3307;user id=u;password=p@ss;database=shop"},
      {DBType::DS_Oracle, "oracle://u:p@ss@db.local:3307/ORCL"},
      {DBType::DS_SQLite3, "/data/x.db"},
      {DBType::DS_Access, "DRIVER={Microsoft Access Driver (*.mdb, *.accdb)};DBQ=C:/db.mdb;UID=u;PWD=p@ss;"},
      {DBType::DS_Mongo, "mongodb://u:p@ss@db.local:3307/admin"},
      {DBType::DS_Unknown, "N/A"},
      {DBType::DS_API, "N/A"},
      {DBType::DS_VORTEL_TS, "N/A"},
      {DBType::DS_VORTEL_CFG, "N/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToString(c.type));
    const DBSettings s = Net(c.type);
    EXPECT_EQ(s.DSN(), c.dsn);
    // N/A marks a kind without a connection string, and HasDSN must agree with it.
    EXPECT_EQ(s.HasDSN(), std::string(c.dsn) != "N/A");
    // Settings of a kind without a connection string are not equal even to themselves, so Equal
    // cannot serve as an identity test for API or unknown sources.
    EXPECT_EQ(s.Equal(s), s.HasDSN());
    // The SQLite string is only a file path and the kinds without a string hold no password, so
    // the masking check applies just where the plain string shows it.
    if (s.password.size() && s.DSN().find("p@ss") != std::string::npos) {
      EXPECT_EQ(s.MaskedDSN().find("p@ss"), std::string::npos);
    }
  }
  DBSettings access = Net(DBType::DS_Access);
  // An explicit driver name replaces the default one between the braces; the rest of the string
  // stays the same.
  access.access_driver = "My Driver";
  EXPECT_EQ(access.DSN(), "DRIVER={My Driver};DBQ=C:/db.mdb;UID=u;PWD=p@ss;");
  DBSettings sqlite;
  sqlite.driver_type = DBType::DS_SQLite3;
  // An empty path gives an empty string rather than N/A, since SQLite is a kind that has a
  // connection string.
  EXPECT_EQ(sqlite.DSN(), "");
}

TEST(DBSettingsTest, Equality) {
  DBSettings a = Net(DBType::DS_MySQL), b = a;
  // The schema, the script and the file path take no part in a MySQL connection string, so
  // changing them keeps the two equal; the database name does take part.
  b.schema = "other";
  b.input_script = "x";
  b.file_path = "unused";
  EXPECT_TRUE(a.Equal(b));
  b.db_name = "other";
  EXPECT_FALSE(a.Equal(b));
  DBSettings maria = Net(DBType::DS_MariaDB);
  EXPECT_EQ(a.DSN(), maria.DSN());
  // The kind is compared as well: MySQL and MariaDB yield the same string here and still differ.
  EXPECT_FALSE(a.Equal(maria));
}

TEST(DBSettingsTest, Blankness) {
  DBSettings s;
  EXPECT_TRUE(s.IsBlank());
  s.input_script = "a";
  s.output_script = "b";
  // Scripts alone do not count as settings, whereas a schema or a port is enough to make them
  // non-blank.
  EXPECT_TRUE(s.IsBlank());
  s.schema = "x";
  EXPECT_FALSE(s.IsBlank());
  s = DBSettings{};
  s.port = 1;
  EXPECT_FALSE(s.IsBlank());
}

TEST(DBSettingsTest, MapJsonAndStoredForms) {
  DBSettings s;
  s.driver_type = DBType::DS_Postgres;
  s.ip = "h";
  // The map leaves out empty members but keeps driverType, even when it is Unknown.
  EXPECT_EQ(s.ToMap(), nlohmann::json::parse(R"({"driverType":"Postgres","ip":"h"})"));
  EXPECT_EQ(DBSettings{}.ToMap(), nlohmann::json::parse(R"({"driverType":"Unknown"})"));

  DBSettings full = Net(DBType::DS_SQLServer);
  full.schema = "dbo";
  full.input_script = "in";
  auto back = DBSettingsFromJsonText(full.ToJsonText());
  ASSERT_TRUE(back.ok());
  // Both forms are compared because the map covers members such as schema and input script that
  // the connection string does not show.
  EXPECT_EQ(back->ToMap(), full.ToMap());
  EXPECT_EQ(back->DSN(), full.DSN());

  // The kind may be given by number as well as by name: 6 is SQLite3.
  auto numeric = DBSettingsFromJson(nlohmann::json::parse(R"({"driverType":6,"filePath":"/a"})"));
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(numeric->driver_type, DBType::DS_SQLite3);

  EXPECT_FALSE(DBSettingsFromJsonText("{oops").ok());
  EXPECT_FALSE(DBSettingsFromJson(nlohmann::json::parse(R"({"port":"x"})")).ok());
  EXPECT_FALSE(DBSettingsFromJson(nlohmann::json::parse(R"({"driverType":true})")).ok());
  // Numbers the member cannot hold are refused, never wrapped or cut into another port.
  for (const char* port : {"99999999999999999999", "4294967296", "-2147483649", "5432.5", "1e300"}) {
    // The port text is spliced in unquoted so that the JSON parser sees a number. The values probe
    // both sides of the 32-bit range: 4294967296 is 2^32 and would wrap to 0, and -2147483649 is
    // one below the smallest int. The error must name the member as setting.port.
    auto r = DBSettingsFromJson(nlohmann::json::parse(std::string(R"({"port":)") + port + "}"));
    EXPECT_FALSE(r.ok()) << port;
    if (!r.ok()) {
      EXPECT_NE(r.error().Text().find("setting.port"), std::string::npos) << r.error().Text();
    }
  }
  // A floating-point number is accepted when it has no fraction, so 5432.0 gives port 5432 while
  // 5432.5 above is refused.
  auto whole = DBSettingsFromJson(nlohmann::json::parse(R"({"port":5432.0})"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->port, 5432);
}

TEST(DBDataSourceTest, BecomesDataGroup) {
  DBDataSource src;
  src.name = "orders";
  src.remark = "r";
  src.config = Net(DBType::DS_MySQL);
  // The conversion also changes the source: an empty id is replaced by a new UUID, which the row
  // then shares.
  auto row = src.ToDataGroup();
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(src.id.size(), 36u);
  // In the 8-4-4-4-12 text form, index 14 is the first character of the third group, which holds
  // the version digit.
  EXPECT_EQ(src.id[14], '4');
  EXPECT_EQ(row->id, src.id);
  EXPECT_EQ(row->type, "db");
  EXPECT_EQ(row->name, "orders");
  ASSERT_TRUE(row->create_time.has_value());
  EXPECT_EQ(*row->create_time, src.created_at);
  EXPECT_EQ(nlohmann::json::parse(*row->setting), src.config.ToMap());

  DBDataSource keep;
  keep.id = "given";
  // An id that is already set is kept, and a source without a creation time passes on an empty
  // one.
  const DataGroupSchema g = keep.DataSource4Create();
  EXPECT_EQ(g.id, "given");
  EXPECT_TRUE(g.create_time.empty());
  EXPECT_NE(NewUUID(), NewUUID());

  nlohmann::json j = src;
  // The cte flag is written only when it is true, so a reader must take a missing key as false.
  EXPECT_FALSE(j.contains("cte"));
  src.cte = true;
  j = src;
  EXPECT_EQ(j["cte"], true);
  const auto again = j.get<DBDataSource>();
  EXPECT_EQ(again.created_at, src.created_at);
  EXPECT_EQ(again.config.DSN(), src.config.DSN());
}

TEST(DBDataSourceTest, UpsertRequestIgnoresIdAndProject) {
  // The id and project in the body are discarded, so a caller has to set them from elsewhere. The
  // name of the kind is accepted in lower case.
  auto r = DataSourceUpsertReqFromJson(
      nlohmann::json::parse(R"({"id":"x","projectId":"p","name":"n","setting":{"driverType":"mariadb"}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->id.empty());
  EXPECT_TRUE(r->project_id.empty());
  EXPECT_EQ(r->Type(), DBType::DS_MariaDB);
  EXPECT_FALSE(DataSourceUpsertReqFromJson(nlohmann::json::parse(R"({"name":3})")).ok());
}

}  // namespace
}  // namespace ds
