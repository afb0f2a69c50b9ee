/*
 * Recognises schema problems from the text of a database error and repairs them. The Check
 * functions search that text for the wording or SQLSTATE of the current dialect, and maybeMigrate
 * uses them to choose between creating the database, creating the dataset tables and updating one
 * table's definition. The same client also counts rows that match given values and updates fields
 * by id.
 */
#include "metadb/base_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "metadb/storage_errors.h"
#include "metadb/tables.h"

namespace ds::metadb {
namespace {

bool Has(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

bool MySQLVariant(DBType d) {
  return d == DBType::DS_MySQL || d == DBType::DS_MySQL8 || d == DBType::DS_MySQL8CTE;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

log::Context ProjectLog(const std::string& project) {
  log::Context c;
  c.project_id = project;
  return c;
}

}  // namespace

// For MySQL the first pattern names this project, while the second accepts error 1049 for any
// database name. SQLSTATE 3F000 is PostgreSQL's invalid schema name, so there a project
// corresponds to a schema. Other dialects never report a missing database here.
bool BaseClient::CheckDBErr(const std::string& project, const Error& err) const {
  const std::string& t = err.Text();
  if (MySQLVariant(dialect))
    return Has(t, fmt::format("Error 1049: Unknown database '{}'", project)) || Has(t, "Error 1049 (42000)");
  if (dialect == DBType::DS_Postgres) return Has(t, "(SQLSTATE 3F000)");
  return false;
}

bool BaseClient::CheckTableErr(const Error& err) const {
  const std::string& t = err.Text();
  if (MySQLVariant(dialect))
    return (Has(t, "Error 1146: Table") && Has(t, "doesn't exist")) || Has(t, "Error 1146 (42S02)");
  if (dialect == DBType::DS_Postgres) return Has(t, "(SQLSTATE 42P01)");
  if (dialect == DBType::DS_SQLite3) return Has(t, "no such table:");
  return false;
}

bool BaseClient::CheckColumnErr(const Error& err) const {
  const std::string& t = err.Text();
  if (MySQLVariant(dialect)) {
    // Drivers write the SQL state after the number ("Error 1054 (42S22): ...").
    const bool unknown = Has(t, "Error 1054: Unknown column") || Has(t, "Error 1054 (42S22): Unknown column");
    // The error number alone is not enough: UnknownWrittenColumn must also accept the message
    // before it counts as a missing column.
    return unknown && UnknownWrittenColumn(t);
  }
  if (dialect == DBType::DS_Postgres) return Has(t, "(SQLSTATE 42703)");
  if (dialect == DBType::DS_SQLite3) return Has(t, "no such column:") || Has(t, "has no column named");
  return false;
}

// Applies to every dialect and is broad: PostgreSQL words a missing table as `relation "x" does
// not exist` too. maybeMigrate therefore has to test for a missing table first.
bool BaseClient::CheckLackColumn(const Error& err) const {
  return Has(err.Text(), "does not exist");
}

bool BaseClient::CheckValueTooLongErr(const Error& err) const {
  // Lowercased so that MySQL's "Data too long for column" matches the lower-case pattern.
  const std::string t = Lower(err.Text());
  if (MySQLVariant(dialect)) return Has(t, "data too long");
  if (dialect == DBType::DS_Postgres) return Has(t, "value too long");
  if (dialect == DBType::DS_SQLite3) return Has(t, "data too long");
  if (dialect == DBType::DS_SQLServer) return Has(t, "data would be truncated");
  return false;
}

// PostgreSQL reports "cached plan must not change result type" under 0A000, its state for
// unsupported features, so other unsupported operations match as well.
bool BaseClient::CheckCacheErr(const Error& err) const {
  return dialect == DBType::DS_Postgres && Has(err.Text(), "(SQLSTATE 0A000)");
}

// `prev` is the error of the operation that failed. Ok means a repair was carried out, not that
// the operation was repeated; an error that fits no case comes back unchanged, and a failed repair
// returns its own error instead. `record` matters only for the column case.
Status BaseClient::maybeMigrate(const Ctx& ctx, const std::string& project, const TableDef& record,
                                const Error& prev) {
  const auto lc = ProjectLog(project);
  if (CheckDBErr(project, prev)) {
    log::Info(lc, "缺失数据库,创建数据库以及BI功能相关表");
    auto st = DB->CreateDB(ctx, project);
    if (!st.ok()) {
      log::Warn(lc, "创建数据库失败: {}", st.error());
      return st;
    }
    return createAllTables(ctx, project);
  }
  if (CheckTableErr(prev)) {
    log::Info(lc, "缺失相关表,进行模型迁移");
    // On MySQL the database is ensured again before its tables; the other dialects go straight to
    // the tables.
    if (MySQLVariant(dialect)) {
      auto st = DB->CreateDB(ctx, project);
      if (!st.ok()) {
        log::Warn(lc, "创建mysql数据库失败: {}", st.error());
        return st;
      }
    }
    return createAllTables(ctx, project);
  }
  if (CheckColumnErr(prev) || CheckLackColumn(prev) || CheckValueTooLongErr(prev)) {
    log::Info(lc, "某列配置问题,进行模型迁移: struct={}", record.name());
    return DB->UpdateTable(ctx, project, record);
  }
  return prev;
}

Status BaseClient::createAllTables(const Ctx&, const std::string& project) {
  const auto lc = ProjectLog(project);
  // The 15 seconds are shared by all the tables, not granted to each. The first failure ends the
  // run and leaves the tables created before it in place.
  const Ctx ctx = Ctx::WithTimeout(std::chrono::seconds(15));  // independent of the request
  log::Info(lc, "项目自动创建表开始");
  struct Step {
    const TableDef& table;
    const char* fail;
    const char* done;
  };
  const Step steps[] = {
      {DatasetTableDef(), "创建数据集表失败:{}", "创建数据集表成功"},
      {DatasetFieldTable(), "创建数据集列配置表失败:{}", "创建数据集列配置表成功"},
      {DatasetRelationTable(), "创建数据集关联表失败:{}", "创建数据集关联表成功"},
      {DatasetViewTable(), "创建数据集视图表失败:{}", "创建数据集视图表成功"},
  };
  for (const auto& s : steps) {
    auto st = DB->CreateTable(ctx, project, s.table);
    if (!st.ok()) {
      log::Warn(lc, fmt::runtime(s.fail), st.error().Text());
      return st;
    }
    log::Debug(lc, fmt::runtime(s.done));
  }
  log::Info(lc, "项目自动创建表全部完成");
  return Ok();
}

Result<int64_t> BaseClient::DuplicateCheck(const Ctx& ctx, const std::string& project, const TableDef& table,
                                           const KeyValues& pairs) {
  nlohmann::json filter = nlohmann::json::object();
  // The filter is a JSON object, so a repeated key would keep its last value: a=1 followed by a=2
  // filters on a=2 alone.
  for (const auto& [k, v] : pairs) filter[k] = v;
  return DB->FindCount(ctx, project, table, QueryOption::Where(std::move(filter)));
}

Result<int64_t> BaseClient::UpdateFields(const Ctx& ctx, const std::string& project, const TableDef& table,
                                         const std::string& id, const KeyValues& pairs) {
  // With nothing to change, zero is returned without touching the database.
  if (pairs.empty()) return int64_t{0};
  return DB->UpdateByID(ctx, project, table, id, FormatUpdateMap(pairs, DB->clock()));
}

}  // namespace ds::metadb
