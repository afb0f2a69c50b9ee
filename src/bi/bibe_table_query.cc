// The JSON schema of a dataset and the table-style queries that address its columns by the schema's
// column keys.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "bi/bibe.h"
#include "bi/bibe_log.h"

namespace ds::bi {
namespace {

using internal::LogCtx;

constexpr char kMethod[] = "schema#QueryDatasetDataWOption";

// The debug lines of a table query name the project and the operation.
void Step(const log::Context& lc, const std::string& project, std::string_view what) {
  log::Debug(lc, "{} (porject={}, method={})", what, project, kMethod);
}

Error UnknownKey(const std::string& key) {
  return Error::Plain(fmt::format("queryOption中存在未知key: {}", key));
}

// Column keys to the positions of their fields; a later column with a repeated key wins, as it does
// in the schema's properties.
class KeyIndex {
 public:
  explicit KeyIndex(const std::vector<dataset::ExtColConfig>& cols) {
    for (std::size_t i = 0; i < cols.size(); ++i) at_[cols[i].Key] = i;
  }
  std::optional<std::size_t> Find(const std::string& key) const {
    auto it = at_.find(key);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::size_t> at_;
};

// Replaces every column key of the parameters by its field's id; fails on the first unknown key.
// The selected columns come out in schema order, a "*" (COUNT) after all of them.
Status ResolveKeys(sql::QueryParam& p, const KeyIndex& keys, const std::vector<DatasetField>& fields) {
  auto id_of = [&](const std::string& key) -> Result<std::string> {
    auto i = keys.Find(key);
    if (!i) return UnknownKey(key);
    return fields[*i].ID;
  };
  for (auto& o : p.Order) {
    DS_ASSIGN_OR_RETURN(o.Name, id_of(o.Name));
  }
  std::vector<std::pair<std::size_t, sql::SelectField>> placed;
  for (auto& f : p.Fields) {
    std::size_t at = fields.size();
    if (f.Name != "*") {
      auto i = keys.Find(f.Name);
      if (!i) return UnknownKey(f.Name);
      at = *i;
      f.Name = fields[at].ID;
    }
    placed.emplace_back(at, std::move(f));
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  p.Fields.clear();
  for (auto& [at, f] : placed) p.Fields.push_back(std::move(f));
  if (p.FilterList) {
    Status st = Ok();
    sql::ForEachCondition(*p.FilterList, [&](sql::ConditionField& c) {
      if (!st.ok()) return;
      auto id = id_of(c.Name);
      if (!id.ok()) {
        st = id.error();
        return;
      }
      c.Name = std::move(id).value();
    });
    DS_RETURN_IF_ERROR(st);
  }
  for (auto& g : p.Group) {
    DS_ASSIGN_OR_RETURN(g, id_of(g));
  }
  return Ok();
}

}  // namespace

Result<dataset::ExtSchema> BiBe::DatasetJSONSchema(const Ctx& ctx, const std::string& project,
                                                   const std::string& dataset_id) {
  DS_ASSIGN_OR_RETURN(auto fields, deps_.fields->FindDSFieldsByDsIds(ctx, project, {dataset_id}));
  dataset::SortFieldsForSchema(fields);
  return dataset::NewExtSchema(dataset::DatasetFields2ExtCols(fields));
}

Result<std::string> BiBe::QueryDatasetDataWOption(const Ctx& ctx, const std::string& project,
                                                  const std::string& dataset_id,
                                                  sql::AugmentQueryOption options) {
  const log::Context lc = LogCtx(project);
  Step(lc, project, "start");
  DS_ASSIGN_OR_RETURN(auto fields, deps_.fields->FindDSFieldsByDsIds(ctx, project, {dataset_id}));
  dataset::SortFieldsForSchema(fields);
  Step(lc, project, "finish load fields");

  const auto cols = dataset::DatasetFields2ExtCols(fields);
  Step(lc, project, "finish generate schema");
  // Result columns named after the fields carry the column keys.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    fields[i].Checked = true;
    fields[i].Name = cols[i].Key;
  }
  if (options.IsEmpty()) {
    for (const auto& c : cols) options.project[c.Key] = 1;
  }

  auto [param, flawed] = sql::QueryOption2QParam(options, std::chrono::system_clock::now());
  if (flawed) {
    log::Warn(lc, "转换查询参数出现了异常情况，可能导致转化后的参数与预期不同: query={}, 视图查询参数={}",
              options.ToJson().dump(), nlohmann::json(param).dump());
  }
  Step(lc, project, "finish parse option");
  DS_RETURN_IF_ERROR(ResolveKeys(param, KeyIndex(cols), fields));
  // Every answer is one page: the whole of a large table never travels in one body.
  const uint64_t page = deps_.table_query_max_rows;
  if (!param.Limit || *param.Limit > page) param.Limit = page;

  Step(lc, project, "start view query");
  DS_ASSIGN_OR_RETURN(DatasetTable d, deps_.datasets->FindDatasetById(ctx, project, dataset_id));
  auto handler = PrepareHandler(false, project, d.Query());
  if (!handler.ok()) {
    LogPrepareFailure(handler.error(), d.Query(), false, project);
    return handler.error();
  }
  Step(lc, project, "hanlder generated");
  auto out = (*handler)->ViewQueryJSON(param, fields);
  Step(lc, project, "data generated");
  if (!out.status.ok()) return out.status.error();
  return std::move(out.json);
}

}  // namespace ds::bi
