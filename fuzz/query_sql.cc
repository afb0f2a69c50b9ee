// Query options to SQL text: a view query (the JSON of a view's query parameters) on every SQL dialect,
// over a table dataset and a joined one; and a list request's query option planned on each metadata
// database. Only text is produced; nothing is sent to a server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json_text.h"
#include "metadb/detail/query_builder.h"
#include "metadb/query_option.h"
#include "sql/fixture.h"
#include "sql/gqb.h"
#include "sql/query_param.h"

namespace {

using namespace ds::sql::testdata;

void ViewQueries(const ds::sql::QueryParam& param) {
  static const auto clock =
      std::make_shared<ds::FixedClock>(ds::Clock::TimePoint(std::chrono::seconds(1700000000)));
  for (const char* dialect : {"mysql", "mysql8", "postgres", "sqlite3", "sqlserver", "mariadb", "mssql"}) {
    auto g = ds::sql::GQB::ForDialect(dialect, {Orders(), Users(), Sales()}, clock);
    if (!g.ok()) continue;
    auto fields = Sales().Fields;
    (void)g->ViewSQL(Sales(), param, fields);
    auto union_fields = UnionFields();
    (void)g->ViewSQL(OrdersUsersUnion(), param, union_fields);
  }
}

void ListQueries(const ds::metadb::QueryOption& option) {
  using ds::metadb::Column;
  static const ds::metadb::TableDef kTable(
      "data_group", {Column::Text("id", 64).PrimaryKey(), Column::Text("name", 255), Column::Text("setting"),
                     Column::Int("version"), Column::Bool("disabled"), Column::Float("weight"),
                     Column::Timestamp("createTime").AutoCreateTime()});
  static const ds::metadb::TableDef kSchemaless("free_form");
  static const ds::FixedClock clock(ds::Clock::TimePoint(std::chrono::seconds(1700000000)));
  for (auto d : {ds::metadb::Dialect::kMySQL, ds::metadb::Dialect::kPostgres, ds::metadb::Dialect::kSQLite}) {
    for (const auto* t : {&kTable, &kSchemaless}) {
      auto plan = ds::metadb::detail::PlanSelect(d, "\"p\".\"" + t->name() + "\"", *t, option, clock);
      (void)plan.Rows().Render(d);
      (void)plan.Count().Render(d);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto param = ds::sql::QueryParamFromStored(text);
  if (param.ok()) ViewQueries(*param);
  auto option = ds::metadb::QueryOption::Parse(text);
  if (option.ok()) ListQueries(*option);
  return 0;
}
