/*
 * Adds the declared unique keys to the catalogue tables and reports the duplicates that prevent
 * them. The per-project function returns duplicates as a successful result and fails only when a
 * database call does; the function over all projects turns the collected lines into one error.
 */
#include "catalog/unique_names.h"

#include <fmt/format.h>

#include <set>

#include "catalog/tables.h"
#include "common/log.h"
#include "model/data_group.h"

namespace ds::catalog {
namespace {

const std::vector<const metadb::TableDef*>& Tables() {
  static const std::vector<const metadb::TableDef*> t = {&DataGroupTable(), &DataInterfaceTable()};
  return t;
}

}  // namespace

Result<std::vector<std::string>> EnsureProjectUniqueNames(metadb::Client& db, const metadb::Ctx& ctx,
                                                          const std::string& project) {
  std::vector<std::string> problems;
  for (const metadb::TableDef* table : Tables()) {
    DS_ASSIGN_OR_RETURN(auto found, db.EnsureUniqueKeys(ctx, project, *table));
    for (const auto& v : found) {
      std::vector<std::string> values;
      // A value "orders" held by two rows becomes "orders"(2行).
      for (const auto& [value, rows] : v.values) values.push_back(fmt::format("\"{}\"({}行)", value, rows));
      problems.push_back(
          fmt::format("项目[{}]表[{}]列[{}]: {}", v.project, v.table, v.column, fmt::join(values, ", ")));
    }
  }
  return problems;
}

Status EnsureUniqueNames(metadb::Client& db, const metadb::Ctx& ctx) {
  std::set<std::string> projects;
  for (const metadb::TableDef* table : Tables()) {
    DS_ASSIGN_OR_RETURN(auto found, db.ProjectsWithTable(ctx, table->name()));
    projects.insert(found.begin(), found.end());
  }
  // Gathered over all projects before failing, so one start shows every duplicate instead of one
  // project's per attempt.
  std::vector<std::string> problems;
  for (const auto& project : projects) {
    DS_ASSIGN_OR_RETURN(auto found, EnsureProjectUniqueNames(db, ctx, project));
    problems.insert(problems.end(), found.begin(), found.end());
  }
  if (problems.empty()) return Ok();
  // Each problem gets its own log line as well as its part in the joined error.
  for (const auto& p : problems) log::Error("唯一约束无法建立,存在重复值: {}", p);
  return Error::Plain(fmt::format("元数据库存在重复的名称或标识,无法建立唯一约束,请先改名或删除重复记录: {}",
                                  fmt::join(problems, "; ")));
}

}  // namespace ds::catalog
