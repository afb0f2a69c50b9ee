// Record<T>: a store's struct written and read back through its table declaration.
#include "metadb/record.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "metadb/client.h"
#include "metadb/tables.h"
#include "support/test_env.h"

namespace ds::metadb {
namespace {

struct Style {
  std::string color;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Style, color)
};

struct View {
  std::string id;
  Time created_at{};
  std::string dataset_id;
  std::string name;
  Style style;
  std::optional<double> order;
  std::string corrupt;
};

// The declaration is built once, on first use, and every later call returns that same object. The
// config column has no member in View: its writer yields the text {} for any view and its reader
// does nothing, so reading a row leaves no trace of it.
const Record<View>& ViewRecord() {
  static const auto r =
      Record<View>(DatasetViewTable())
          .Field("id", &View::id)
          .Field("createTime", &View::created_at)
          .Field("datasetId", &View::dataset_id)
          .Field("name", &View::name)
          .Json("style", &View::style)
          .Field("order", &View::order)
          .Field("corrupt", &View::corrupt)
          .Custom(
              "config", [](const View&) -> Value { return std::string("{}"); }, [](const Value&, View*) {});
  return r;
}

TEST(RecordTest, RoundTripThroughSQLite) {
  const std::string dir = "/tmp/ds-metadb-record-" + testing::UniqueSuffix();
  Settings s;
  s.db_type = "sqlite3";
  s.sqlite3.path = dir + "/meta.db";
  auto db = Client::Open(s);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  const Ctx ctx = Ctx::WithTimeout(std::chrono::seconds(30));

  // The creation time is left at its default here, so a different value read back later can only
  // have come from the save.
  View v{"v1", {}, "d1", "sales", {"red"}, 2.5, ""};
  ASSERT_TRUE(db.value()->Save(ctx, "p", ViewRecord().table(), ViewRecord().ToRow(v)).ok());
  // The result wraps an optional: the call can fail, or succeed without finding a row. Both are
  // asserted before the double dereference below.
  auto row = db.value()->FindByID(ctx, "p", ViewRecord().table(), "v1");
  ASSERT_TRUE(row.ok() && row->has_value());
  View back = ViewRecord().FromRow(**row);
  EXPECT_EQ(back.name, "sales");
  EXPECT_EQ(back.style.color, "red");
  ASSERT_TRUE(back.order.has_value());
  EXPECT_EQ(*back.order, 2.5);
  EXPECT_NE(back.created_at, Time{}) << "filled on insert";

  // A partial update writes only the members that are set.
  View change;
  change.name = "renamed";
  // With skip_empty, blank texts and an unset optional give no column at all. Here name stays,
  // while id, datasetId and order are left out, so an update with this row cannot blank them.
  Row partial = ViewRecord().ToRow(change, /*skip_empty=*/true);
  EXPECT_TRUE(partial.count("name"));
  EXPECT_FALSE(partial.count("id"));
  EXPECT_FALSE(partial.count("datasetId"));
  EXPECT_FALSE(partial.count("order"));
  // The client is closed before its folder is deleted, because the database file lives in that
  // folder.
  db.value()->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ds::metadb
