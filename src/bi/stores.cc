/*
 * Reads and writes dataset records, their field lists and the dependency rows between datasets in
 * the metadata database, with a cache in front of single-dataset reads. DASTG handles the records,
 * DASTFG the fields and DSRLG the relations; when DASTG creates, rebuilds or deletes a dataset,
 * its writes to these tables share one transaction and stand or fall together. Cached values are
 * shared immutable objects under two keys per dataset, one for the record and one for the field
 * list, and the writers here drop or replace those entries themselves. Create, rebuild and delete
 * also run under WithMigration, which may execute the operation twice.
 */
#include "bi/stores.h"

#include <fmt/format.h>

#include <chrono>

#include "bi/codes.h"
#include "common/log.h"
#include "dataset/rows.h"
#include "dataset/tables.h"
#include "metadb/storage_errors.h"
#include "sqldb/db.h"

namespace ds::bi {
namespace {

using dataset::DatasetFieldTable;
using dataset::DatasetRelationTable;
using dataset::DatasetTableDef;
using dataset::DatasetViewTable;
using metadb::QueryOption;
using metadb::Row;
using nlohmann::json;

// Joined with a dataset id to form the corrupt mark of its dependents: for id "d1" the stored text
// is "dataset:d1".
constexpr const char* kCorruptPrefix = "dataset:";

// Keeps the cause wrapped inside the new error. WithMigration and NameConflict inspect errors that
// have already passed through here, so dropping the cause would take away what they classify by.
Error Fail(int code, const Error& cause, std::string message) {
  return Error::Wrap(cause, 400, code, json::object(), std::move(message));
}

dataset::Time Now() {
  return ds::ToTime(std::chrono::system_clock::now());
}

// Key of the dataset record. Values stored under it must be shared_ptr<const DatasetTable>,
// because FindDatasetById casts to exactly that type and std::any_cast throws on a mismatch.
std::string DastKey(const std::string& project, const std::string& id) {
  return cache::CacheKey(project, cache::kCategoryDataset, id);
}
// Key of the dataset's field list, separate from the record's key: dropping one leaves the other
// in the cache, so deleting a dataset has to drop both.
std::string DsfKey(const std::string& project, const std::string& id) {
  return cache::CacheKey(project, cache::kCategoryDatasetFields, id);
}

// One row that cannot be converted fails the whole list; no partial result is returned.
Result<std::vector<DatasetTable>> Datasets(const std::vector<Row>& rows) {
  std::vector<DatasetTable> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    DS_ASSIGN_OR_RETURN(auto d, dataset::DatasetFromRow(r));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Turns an edit's JSON into column changes. The result always holds lastEdit, so it is not empty
// even when the updates are.
Row Changes(const nlohmann::ordered_json& updates) {
  Row r;
  for (const auto& [k, v] : updates.items()) {
    if (k == "style" || k == "config") {
      // These two columns hold JSON as text. A null has to be handled apart, since dump() would
      // turn it into the four-letter text "null" instead of an empty database value.
      r[k] = v.is_null() ? metadb::Value() : metadb::Value(v.dump());
    } else {
      r[k] = metadb::ValueFromJson(v);
    }
  }
  // Set after the loop, so a lastEdit supplied in the updates is overwritten by the current time.
  r["lastEdit"] = dataset::TimeToValue(Now());
  return r;
}

// Builds the filter for records that would clash with a name. For name "a", catalogue "c" and
// except_id "7" it is {"name":"a","catalog":"c","id":{"$not":"7"}}. CountNamed and CheckEditName
// share it, so both judge a clash by the same rule.
json NameInCatalog(const std::string& name, const std::string& catalog, const std::string& except_id) {
  json filter = {{"name", name}};
  // An empty catalogue matches records stored without one (empty text or null).
  if (catalog.empty()) {
    filter["$or"] = json::array({json{{"catalog", ""}}, json{{"catalog", {{"$exists", false}}}}});
  } else {
    filter["catalog"] = catalog;
  }
  // An edited dataset must not count as its own duplicate; creation passes an empty id and
  // excludes nothing.
  if (!except_id.empty()) filter["id"] = {{"$not", except_id}};
  return filter;
}

namespace {

// Reduces a JSON sort object to directions of 1 and -1: {"a":true,"b":-3,"c":0} gives a ascending
// and b descending, while c is dropped. Values that are neither booleans nor integers are ignored,
// and a sort that is not an object gives an empty spec.
metadb::SortSpec SortOf(const json& sort) {
  metadb::SortSpec out;
  if (!sort.is_object()) return out;
  for (const auto& [k, v] : sort.items()) {
    if (v.is_boolean()) {
      out.emplace_back(k, v.get<bool>() ? 1 : -1);
    } else if (v.is_number_integer()) {
      const auto n = v.get<int64_t>();
      if (n != 0) out.emplace_back(k, n > 0 ? 1 : -1);
    }
  }
  return out;
}

// Writes one row per dependency, with target as the dataset that depends on it. It stops at the
// first failure and cleans up nothing, so it has to run inside the caller's transaction.
Status InsertRelations(metadb::Client& tx, const Ctx& ctx, const std::string& project,
                       const std::string& target, const std::vector<std::string>& depends,
                       dataset::Time now) {
  for (const auto& dep : depends) {
    DatasetRelation rel;
    rel.ProjectId = project;
    rel.TargetDs = target;
    rel.Dependency = dep;
    rel.CreatedAt = now;
    DS_RETURN_IF_ERROR(rel.BeforeCreate());
    auto n = tx.Save(ctx, project, DatasetRelationTable(), dataset::RelationToRow(rel));
    if (!n.ok()) return n.error();
  }
  return Ok();
}

// Takes the fields by value because it rewrites them: a caller that runs again after a migration
// still holds its preview fields unchanged. Like InsertRelations it relies on the caller's
// transaction to undo a partial insert.
Status InsertFields(metadb::Client& tx, const Ctx& ctx, const std::string& project,
                    const std::string& table_id, std::vector<DatasetField> fields, dataset::Time created) {
  for (auto& f : fields) {
    f.ProjectId = project;
    f.TableId = table_id;
    // Ids that came with the fields are discarded before BeforeCreate runs, so these rows never
    // reuse an incoming id.
    f.ID.clear();
    DS_RETURN_IF_ERROR(f.BeforeCreate());
    // Assigned after BeforeCreate, so the caller's time stands whatever that call does, and all
    // fields of one batch share it.
    f.CreatedAt = created;
    auto n = tx.Save(ctx, project, DatasetFieldTable(), dataset::FieldToRow(f));
    if (!n.ok()) return n.error();
  }
  return Ok();
}

}  // namespace

// Runs op and, if it failed because a namespace, table or column is missing, brings the four
// dataset tables up to date and runs op once more. Op must therefore be repeatable: what it
// changes in captured variables has to be reset or reusable on the second run.
Status WithMigration(metadb::Client& db, const Ctx& ctx, const std::string& project,
                     const std::function<Status()>& op) {
  Status first = op();
  if (first.ok()) return first;
  const auto kind = metadb::Classify(db.dialect(), project, first.error());
  if (kind != metadb::ErrorKind::kNamespaceMissing && kind != metadb::ErrorKind::kTableMissing &&
      kind != metadb::ErrorKind::kColumnNotFound && !sqldb::IsMissingColumn(first.error())) {
    // Other failures, such as a duplicate key or a failed validation, go straight back; a schema
    // update would not cure them.
    return first;
  }
  for (const auto* t :
       {&DatasetTableDef(), &DatasetFieldTable(), &DatasetRelationTable(), &DatasetViewTable()}) {
    // If a table cannot be updated, the caller gets the error of the first run, not that of the
    // migration.
    if (!db.UpdateTable(ctx, project, *t).ok()) return first;
  }
  // The second outcome is final, even if it is again a missing table, so there is no endless loop.
  return op();
}

// ---- DSRLG ----

Status DSRLG::CreateRelations(const Ctx&, const std::string&, const std::string&,
                              const std::vector<std::string>&) {
  return Error::Plain("not implemented");
}

Result<int64_t> DSRLG::DelRelationsBatch(const Ctx&, const std::string&, const std::vector<KV>&) {
  return Error::Plain("not implemented");
}

Result<std::vector<DatasetRelation>> DSRLG::FindRelations(const Ctx& ctx, const std::string& project,
                                                          const json& filter) {
  // A filter that is not an object, such as null, is left out of the query instead of being passed
  // on.
  QueryOption o;
  if (filter.is_object()) o.filter = filter;
  auto found = db_->FindFilter(ctx, project, DatasetRelationTable(), o);
  if (!found.ok()) return Fail(kCodeRelations, found.error(), "查询数据关联失败:" + found.error().Text());
  std::vector<DatasetRelation> out;
  for (const auto& r : found->rows) out.push_back(dataset::RelationFromRow(r));
  return out;
}

// ---- DASTFG ----

void DASTFG::DropCache(const std::string& project, const std::string& table_id) {
  cache_->Delete(DsfKey(project, table_id));
}

// The uncached read behind FindDSFieldsByDsIds. Project ids are filled in from the argument, and
// one unreadable row fails the whole read.
Result<std::vector<DatasetField>> DASTFG::Read(const Ctx& ctx, const std::string& project, json filter,
                                               const json& sort) {
  QueryOption o = QueryOption::Where(std::move(filter));
  o.sort = SortOf(sort);
  DS_ASSIGN_OR_RETURN(auto found, db_->FindFilter(ctx, project, DatasetFieldTable(), o));
  std::vector<DatasetField> out;
  for (const auto& r : found.rows) {
    DS_ASSIGN_OR_RETURN(auto f, dataset::FieldFromRow(r));
    f.ProjectId = project;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<DatasetField>> DASTFG::FindDSFieldsByDsIds(const Ctx& ctx, const std::string& project,
                                                              const std::vector<std::string>& ids,
                                                              const json& sort) {
  using List = std::vector<DatasetField>;
  // Only a request for exactly one dataset is cached, because the key is built from a single id;
  // other requests go to the database each time.
  if (ids.size() != 1) return Read(ctx, project, {{"tableId", {{"$in", ids}}}}, sort);
  const std::string key = DsfKey(project, ids[0]);
  auto v = cache_->Do(key, [&]() -> Result<std::any> {
    if (auto hit = cache_->Get(key)) return *hit;
    // Taken before the database read, so that SetIfUnchanged can compare it with the state after
    // the read. Taken later, it would miss a change that happened while the rows were being
    // loaded.
    const auto epoch = cache_->Epoch();
    DS_ASSIGN_OR_RETURN(List list, Read(ctx, project, {{"tableId", ids[0]}}, sort));
    // The const element type matters: the any_cast at the end names shared_ptr<const List>, and a
    // pointer to a plain List would make it throw.
    auto value = std::make_shared<const List>(std::move(list));
    cache_->SetIfUnchanged(key, value, epoch);
    return std::any(value);
  });
  if (!v.ok()) return v.error();
  // A copy: callers sort and change what they get.
  return *std::any_cast<std::shared_ptr<const List>>(v.value());
}

// A failure of BeforeCreate and a failure of the write both end in the same wrapped error, and
// neither touches the cache. The returned field includes what BeforeCreate and the default time
// filled in.
Result<DatasetField> DASTFG::CreateCustomField(const Ctx& ctx, DatasetField f) {
  Status st = f.BeforeCreate();
  if (st.ok()) {
    if (f.CreatedAt == dataset::Time{}) f.CreatedAt = Now();
    auto n = db_->Save(ctx, f.ProjectId, DatasetFieldTable(), dataset::FieldToRow(f));
    if (!n.ok()) st = n.error();
  }
  if (!st.ok()) return Fail(kCodeFieldCreate, st.error(), "创建自定义字段失败:" + st.error().Text());
  DropCache(f.ProjectId, f.TableId);
  return f;
}

// Returns a field that carries just the two ids given; the deleted row is not read back.
Result<DatasetField> DASTFG::DelCustomField(const Ctx& ctx, const std::string& project,
                                            const std::string& table_id, const std::string& field_id) {
  DatasetField out;
  out.ID = field_id;
  out.TableId = table_id;
  // Matching on both ids means a field id that belongs to another dataset deletes nothing and ends
  // in the missing-field error below.
  auto n = db_->DeleteFilter(ctx, project, DatasetFieldTable(),
                             QueryOption::Where({{"id", field_id}, {"tableId", table_id}}));
  if (!n.ok()) return Fail(kCodeFieldDelete, n.error(), "删除字段失败:" + n.error().Text());
  DropCache(project, table_id);
  if (*n == 0) return Error::New400(kCodeFieldMissing, "被删除的字段不存在");
  return out;
}

// Deletes the fields of one dataset that match the filter, and returns their number. An empty or
// non-object filter matches all fields of that dataset. The caller's filter object is changed in
// the process.
Result<int64_t> DASTFG::DelFieldBatch(const Ctx& ctx, const std::string& project, const std::string& table_id,
                                      json& filter) {
  if (!filter.is_object()) filter = json::object();
  // Written last, so it replaces a tableId the caller may have put in the filter and keeps the
  // deletion within this dataset.
  filter["tableId"] = table_id;
  auto n = db_->DeleteFilter(ctx, project, DatasetFieldTable(), QueryOption::Where(filter));
  if (!n.ok()) return Fail(kCodeFieldDelete, n.error(), "批量删除字段失败:" + n.error().Text());
  DropCache(project, table_id);
  return *n;
}

Result<DatasetField> DASTFG::EditCustomField(const Ctx& ctx, const std::string& project,
                                             const std::string& field_id, nlohmann::ordered_json updates) {
  // Accepts the snake-case spelling as an alias of the column originalName; if both are present,
  // the value of original_name wins.
  if (updates.contains("original_name")) {
    updates["originalName"] = updates["original_name"];
    updates.erase("original_name");
  }
  auto n = db_->UpdateByID(ctx, project, DatasetFieldTable(), field_id, Changes(updates));
  if (!n.ok()) return Fail(kCodeFieldUpdate, n.error(), "修改字段失败:" + n.error().Text());
  DatasetField out;
  // Callers pass no dataset id, so the row is read back both for the result and for the TableId
  // that the cache key needs.
  auto row = db_->FindByID(ctx, project, DatasetFieldTable(), field_id);
  if (row.ok() && *row) {
    if (auto f = dataset::FieldFromRow(**row); f.ok()) out = std::move(f).value();
  }
  DropCache(project, out.TableId);
  return out;
}

// Applies a list of field edits as a unit and returns the number of rows changed. One failing edit
// ends the transaction with an error, and the cached list is then left alone.
Result<int64_t> DASTFG::BatchUpdateFieldsTx(const Ctx& ctx, const dataset::FieldBatchUpdateReq& req) {
  int64_t total = 0;
  Status st = db_->Transaction(ctx, req.ProjectId, [&](metadb::Client& tx) -> Status {
    // Reset inside the lambda, so that a repeated run would not add its rows to those of an
    // abandoned one: two passes over 3 rows must give 3, not 6.
    total = 0;
    for (const auto& u : req.Updates) {
      auto map = u.ToMap();
      // Entries without changes or without a field id are skipped, not treated as errors.
      if (map.empty() || u.FieldId.empty()) continue;
      Row changes;
      for (const auto& [k, v] : map.items()) {
        changes[k] = k == "style" ? metadb::Value(v.dump()) : metadb::ValueFromJson(v);
      }
      auto n = tx.Update(ctx, req.ProjectId, DatasetFieldTable(), u.FieldId, changes);
      if (!n.ok()) return Fail(kCodeFieldUpdate, n.error(), "修改字段失败:" + n.error().Text());
      total += *n;
    }
    return Ok();
  });
  if (!st.ok()) return st.error();
  DropCache(req.ProjectId, req.TableId);
  return total;
}

// Replaces the plain fields of a dataset while its calculated ones stay. Unlike InsertFields, it
// keeps the ids and table ids that the fields arrive with, and it returns them as BeforeCreate
// left them.
Result<std::vector<DatasetField>> DASTFG::ResetFieldsTx(const Ctx& ctx, const std::string& project,
                                                        const std::string& table_id,
                                                        std::vector<DatasetField> fields) {
  Status st = db_->Transaction(ctx, project, [&](metadb::Client& tx) -> Status {
    // The old rows go first, so that the filter cannot catch the new ones; being in one
    // transaction, a failed insert brings the old rows back.
    auto n = tx.DeleteFilter(ctx, project, DatasetFieldTable(),
                             QueryOption::Where({{"calculated", false}, {"tableId", table_id}}));
    if (!n.ok()) return n.error();
    log::Debug("ResetFieldsTx: deleted {} rows", *n);
    for (auto& f : fields) {
      if (f.ProjectId.empty()) f.ProjectId = project;
      DS_RETURN_IF_ERROR(f.BeforeCreate());
      auto c = tx.Create(ctx, project, DatasetFieldTable(), dataset::FieldToRow(f));
      if (!c.ok()) return c.error();
    }
    return Ok();
  });
  if (!st.ok()) return st.error();
  DropCache(project, table_id);
  return fields;
}

// ---- DASTG ----

Result<int64_t> DASTG::CountNamed(const Ctx& ctx, const std::string& project, const std::string& name,
                                  const std::string& catalog, const std::string& except_id) {
  const json filter = NameInCatalog(name, catalog, except_id);
  int64_t count = 0;
  // Creation counts names before its own transaction starts, so the tables of a project may not
  // exist yet; this lets the count trigger the migration.
  Status st = WithMigration(*db_, ctx, project, [&]() -> Status {
    auto n = db_->FindCount(ctx, project, DatasetTableDef(), QueryOption::Where(filter));
    if (!n.ok()) return n.error();
    count = *n;
    return Ok();
  });
  if (!st.ok()) return st.error();
  return count;
}

// Translates a duplicate-key failure into a readable name error after the write has failed. Other
// errors pass through unchanged. The edit flag picks the reported field: "catalog-name" for edits,
// "name" for creation.
Error DASTG::NameConflict(const Ctx& ctx, const std::string& project, const Error& e, const std::string& name,
                          const std::string& catalog, const std::string& id, bool edit) {
  if (!sqldb::IsDuplicateKey(e)) return e;
  // The unique key refused the write: a concurrent writer took the name (or the id exists). The
  // winner has committed, so a count now sees it.
  auto n = CountNamed(ctx, project, name, catalog, id);
  // No clash found means the duplicate key had some other cause, such as a repeated id, so the
  // original error is the accurate one; it is also kept if the count itself fails.
  if (!n.ok() || *n == 0) return e;
  if (edit) {
    return Error::NewWithField(
        400, kCodeNameTaken, "catalog-name", json::object(),
        fmt::format("同目录下存在{}个同名数据集:catalog={}, name={}", *n, catalog, name));
  }
  return Error::NewWithField(400, kCodeNameTaken, "name", json::object(),
                             fmt::format("存在{}个同名数据集，请保证数据集名称唯一", *n));
}

// Creates a dataset with its relations and, unless the handler is blank, the SQL, arguments and
// fields of a live preview. The name count up front gives an early, clear error; a writer that
// slips in between the count and the commit is left to the unique key and NameConflict.
Result<DatasetTable> DASTG::CreateDatasetTx(const Ctx& ctx, DatasetTable d, provider::DsHandler& handler,
                                            const std::vector<std::string>& depends) {
  d.BeforeCreate();
  if (d.CreatedAt == dataset::Time{}) d.CreatedAt = Now();
  const std::string& project = d.ProjectId;
  auto count = CountNamed(ctx, project, d.Name, d.Catalog.id, "");
  if (!count.ok()) return Fail(kCodeNameCheck, count.error(), "重名查询错误:" + count.error().Text());
  if (*count > 0) {
    return Error::NewWithField(400, kCodeNameTaken, "name", json::object(),
                               fmt::format("存在{}个同名数据集，请保证数据集名称唯一", *count));
  }
  DS_RETURN_IF_ERROR(d.BeforeSave());
  std::vector<DatasetField> fields;
  // The live preview runs once; a retry after migration reuses its outcome.
  std::optional<provider::QueryOutput> preview;
  Status st = WithMigration(*db_, ctx, project, [&]() -> Status {
    return db_->Transaction(ctx, project, [&](metadb::Client& tx) -> Status {
      DS_RETURN_IF_ERROR(InsertRelations(tx, ctx, project, d.ID, depends, d.CreatedAt));
      if (!handler.IsBlank()) {
        if (!preview) preview = handler.LivePreview();
        // A failed preview is kept as well, so a second run returns the same failure instead of
        // calling the handler again.
        if (!preview->status.ok()) return preview->status.error();
        d.SQL = preview->sql;
        d.Args = preview->args;
      }
      auto n = tx.Save(ctx, project, DatasetTableDef(), dataset::DatasetToRow(d));
      if (!n.ok()) return n.error();
      // No preview means a blank handler, and then the dataset is stored without field rows.
      if (preview) DS_RETURN_IF_ERROR(InsertFields(tx, ctx, project, d.ID, preview->fields, d.CreatedAt));
      return Ok();
    });
  });
  if (!st.ok()) return NameConflict(ctx, project, st.error(), d.Name, d.Catalog.id, d.ID, false);
  // The cache is filled once the transaction has succeeded, so a rolled-back dataset is never
  // served from it. The cached copy goes without Args, while the returned record keeps them.
  DatasetTable cached = d;
  cached.Args.clear();
  cache_->Set(DastKey(project, d.ID), std::make_shared<const DatasetTable>(std::move(cached)));
  return d;
}

// Serves a record from the cache or loads it by id. A missing row becomes an error and is not
// cached, so a dataset created later is found on the next call.
Result<DatasetTable> DASTG::FindDatasetById(const Ctx& ctx, const std::string& project,
                                            const std::string& id) {
  const std::string key = DastKey(project, id);
  auto v = cache_->Do(key, [&]() -> Result<std::any> {
    if (auto hit = cache_->Get(key)) return *hit;
    const auto epoch = cache_->Epoch();
    DS_ASSIGN_OR_RETURN(auto row, db_->FindByID(ctx, project, DatasetTableDef(), id));
    if (!row) return Error::New400(kCodeDatasetMissing, "request id: " + id);
    DS_ASSIGN_OR_RETURN(DatasetTable d, dataset::DatasetFromRow(*row));
    auto value = std::make_shared<const DatasetTable>(std::move(d));
    cache_->SetIfUnchanged(key, value, epoch);
    return std::any(value);
  });
  if (!v.ok()) return v.error();
  // Works on a copy, since the cached object is shared and const. The project has to be filled in
  // here because Reread caches its record before setting it.
  DatasetTable out = *std::any_cast<std::shared_ptr<const DatasetTable>>(v.value());
  out.ProjectId = project;
  return out;
}

// Bypasses the cache. Ids without a row are simply absent: asking for "a" and "b" when "b" does
// not exist gives one record and no error, so callers cannot pair results with ids by position.
Result<std::vector<DatasetTable>> DASTG::FindDatasetByIds(const Ctx& ctx, const std::string& project,
                                                          const std::vector<std::string>& ids) {
  DS_ASSIGN_OR_RETURN(auto found, db_->FindMany(ctx, project, DatasetTableDef(),
                                                QueryOption::Where({{"id", {{"$in", ids}}}})));
  DS_ASSIGN_OR_RETURN(auto out, Datasets(found.rows));
  for (auto& d : out) d.ProjectId = project;
  return out;
}

Status DASTG::FindDatasets(const Ctx& ctx, const std::string& project, std::vector<DatasetTable>& out,
                           const json& filter) {
  QueryOption o;
  if (filter.is_object()) o.filter = filter;
  DS_ASSIGN_OR_RETURN(auto found, db_->FindFilter(ctx, project, DatasetTableDef(), o));
  // The output is assigned after the query and the conversion have both succeeded; on an error the
  // caller's vector keeps its old content.
  DS_ASSIGN_OR_RETURN(out, Datasets(found.rows));
  return Ok();
}

void DASTG::DropCache(const std::string& project, const std::string& id) {
  cache_->Delete(DastKey(project, id));
}

Result<int64_t> DASTG::UpdateFields(const Ctx& ctx, const std::string& project, const std::string& id,
                                    const std::vector<KV>& entries) {
  // With nothing to change the call serves as a plain cache drop: no write is made and lastEdit
  // stays as it was.
  if (entries.empty()) {
    DropCache(project, id);
    return int64_t{0};
  }
  Row changes;
  // If a key is repeated, the later entry wins: two entries for one column lead to one change.
  for (const auto& e : entries) changes[e.key] = e.value;
  changes["lastEdit"] = dataset::TimeToValue(Now());
  auto n = db_->UpdateByID(ctx, project, DatasetTableDef(), id, changes);
  DropCache(project, id);  // after the change: a read that raced it keeps nothing
  return n;
}

// Marks what depends on a dataset as corrupt, then removes the dataset's own relations and fields.
// Deleting and rebuilding share it, and both must pass their transaction's client so that the
// marks vanish if a later step fails.
Status DASTG::MarkDependents(metadb::Client& tx, const Ctx& ctx, const std::string& project,
                             const std::string& id) {
  const std::string mark = kCorruptPrefix + id;
  auto views = tx.UpdateMany(ctx, project, DatasetViewTable(), QueryOption::Where({{"datasetId", id}}),
                             {{"corrupt", mark}});
  if (!views.ok()) {
    return Fail(kCodeViewsMark, views.error(),
                fmt::format("更新数据集[{}]关联视图错误:{}", id, views.error().Text()));
  }
  log::Debug("设置了{}个易损状态", *views);
  // Finds the rows in which this dataset is the dependency. If B is built on A, changing A marks B
  // with "dataset:A"; datasets built on B are not followed further.
  auto deps = tx.FindMany(ctx, project, DatasetRelationTable(), QueryOption::Where({{"dependency", id}}));
  if (!deps.ok()) return Fail(kCodeDependents, deps.error(), "查询依赖错误:" + deps.error().Text());
  if (!deps->rows.empty()) {
    json targets = json::array();
    for (const auto& r : deps->rows) targets.push_back(metadb::GetString(r, "targetDs"));
    auto marked = tx.UpdateMany(ctx, project, DatasetTableDef(),
                                QueryOption::Where({{"id", {{"$in", targets}}}}), {{"corrupt", mark}});
    if (!marked.ok())
      return Fail(kCodeDatasetUpdate, marked.error(), "更新易损状态错误:" + marked.error().Text())
          .WithOwnMessage();
    log::Debug("设置了{}个易损状态", *marked);
  }
  // Removes the opposite direction, the rows in which this dataset is the target. The row saying
  // that B depends on A survives a change of A, so B can still be found the next time.
  auto own = tx.DeleteFilter(ctx, project, DatasetRelationTable(), QueryOption::Where({{"targetDs", id}}));
  if (!own.ok()) return Fail(kCodeRelations, own.error(), "尝试删除依赖错误:" + own.error().Text());
  log::Debug("删除了{}个依赖关系", *own);
  // No condition on calculated here, unlike in ResetFieldsTx: calculated fields are removed along
  // with the plain ones.
  auto fields = tx.DeleteFilter(ctx, project, DatasetFieldTable(), QueryOption::Where({{"tableId", id}}));
  if (!fields.ok())
    return Fail(kCodeFieldsDelete, fields.error(), "尝试删除列配置错误:" + fields.error().Text());
  return Ok();
}

// Loads the record first, both to report a missing dataset before any change is made and to return
// it once its row is gone.
Result<DatasetTable> DASTG::DelDatasetTx(const Ctx& ctx, const std::string& project, const std::string& id) {
  auto found = FindDatasetById(ctx, project, id);
  if (!found.ok()) {
    return Fail(kCodeDatasetMissing, found.error(), "被删除的数据集不存在:" + found.error().Text());
  }
  DatasetTable d = std::move(found).value();
  Status st = WithMigration(*db_, ctx, project, [&]() -> Status {
    return db_->Transaction(ctx, project, [&](metadb::Client& tx) -> Status {
      DS_RETURN_IF_ERROR(MarkDependents(tx, ctx, project, id));
      auto n = tx.DeleteByID(ctx, project, DatasetTableDef(), id);
      if (!n.ok()) return n.error();
      return Ok();
    });
  });
  if (!st.ok()) return st.error();
  // Both entries are dropped after the commit; had it been done earlier, a reader could load the
  // old rows again before the deletion took effect.
  DropCache(project, id);
  cache_->Delete(DsfKey(project, id));
  return d;
}

// Checks the name and catalogue a dataset would have after the edit, and completes the changes
// with both and their key. It adds to the row it is given, so it has to run before the update is
// sent.
Status DASTG::CheckEditName(metadb::Client& tx, const Ctx& ctx, const std::string& project,
                            const DatasetEditReq& req, Row& changes) {
  // An edit that touches neither half cannot create a clash, and the stored key remains valid.
  if (!changes.count("name") && !changes.count("catalog")) return Ok();
  // The half that is not edited comes from the request's original values. Renaming to "b" with
  // original catalogue "c1" counts "b" within "c1" and then stores name "b", catalogue "c1" and
  // the key of that pair.
  const std::string name = changes.count("name") ? metadb::GetString(changes, "name") : req.OriginalName;
  const std::string catalog =
      changes.count("catalog") ? metadb::GetString(changes, "catalog") : req.OriginalCatalog;
  auto n = tx.FindCount(ctx, project, DatasetTableDef(),
                        QueryOption::Where(NameInCatalog(name, catalog, req.DatasetId)));
  if (!n.ok()) return Fail(kCodeNameCheck, n.error(), "重名查询错误:" + n.error().Text());
  if (*n > 0) {
    return Error::NewWithField(
        400, kCodeNameTaken, "catalog-name", json::object(),
        fmt::format("同目录下存在{}个同名数据集:catalog={}, name={}", *n, catalog, name));
  }
  changes["name"] = name;
  changes["catalog"] = catalog;
  // The key is derived from both halves, so it must be rewritten whenever one of them changes; a
  // stale key would let the unique index judge the old pair.
  changes[dataset::kNameKeyColumn] = dataset::DatasetNameKey(catalog, name);
  return Ok();
}

// Refreshes the cached record after a committed edit and hands it to the caller. A failed read is
// not reported as an error, since the edit itself has succeeded; the output is then a default
// DatasetTable.
void DASTG::Reread(const Ctx& ctx, const std::string& project, const std::string& id, DatasetTable& out,
                   bool drop_fields) {
  const std::string key = DastKey(project, id);
  cache_->Delete(key);
  auto row = db_->FindByID(ctx, project, DatasetTableDef(), id);
  Result<DatasetTable> d = row.ok() && *row ? dataset::DatasetFromRow(**row)
                                            : Result<DatasetTable>(Error::Plain("dataset not readable"));
  if (!d.ok()) {
    if (drop_fields) cache_->Delete(DsfKey(project, id));
    out = DatasetTable{};
    return;
  }
  out = std::move(d).value();
  cache_->Set(key, std::make_shared<const DatasetTable>(out));
  out.ProjectId = project;
}

// Changes attributes of a dataset without running a preview or marking dependents; fields and
// relations stay as they are.
Result<DatasetTable> DASTG::EditDatasetInfo(const Ctx& ctx, const std::string& project,
                                            const DatasetEditReq& req) {
  const auto updates = req.Updates();
  // With no updates, the result carries nothing but the id, and neither the database nor the cache
  // is touched.
  if (updates.empty()) {
    log::Info("数据集修改字段为空: dsId={}", req.DatasetId);
    DatasetTable only;
    only.ID = req.DatasetId;
    return only;
  }
  Row changes;
  Status st = db_->Transaction(ctx, project, [&](metadb::Client& tx) -> Status {
    // Rebuilt from the request on each run, so nothing added by CheckEditName in an earlier run
    // remains. The row lives outside the lambda because NameConflict needs the checked name and
    // catalogue after a failure.
    changes = Changes(updates);
    DS_RETURN_IF_ERROR(CheckEditName(tx, ctx, project, req, changes));
    auto n = tx.Update(ctx, project, DatasetTableDef(), req.DatasetId, changes);
    if (!n.ok())
      return Fail(kCodeDatasetUpdate, n.error(), "更新数据集失败:" + n.error().Text()).WithOwnMessage();
    return Ok();
  });
  if (!st.ok()) {
    return NameConflict(ctx, project, st.error(), metadb::GetString(changes, "name"),
                        metadb::GetString(changes, "catalog"), req.DatasetId, true);
  }
  DatasetTable out;
  Reread(ctx, project, req.DatasetId, out, true);
  return out;
}

// Rebuilds a dataset from a new query: dependents are marked, the old fields and relations
// removed, the preview taken, and the record updated before the new rows go in. An error at one of
// these steps undoes them all. The request must carry a Query, whose config is read here.
Result<DatasetTable> DASTG::EditDatasetTx(const Ctx& ctx, const std::string& project,
                                          const DatasetEditReq& req, provider::DsHandler& handler,
                                          const std::vector<std::string>& depends) {
  cache_->Delete(DsfKey(project, req.DatasetId));
  Row changes;
  std::optional<provider::QueryOutput> preview;
  Status st = WithMigration(*db_, ctx, project, [&]() -> Status {
    return db_->Transaction(ctx, project, [&](metadb::Client& tx) -> Status {
      // Has to come before the inserts below: it deletes the fields and relations by dataset id
      // and would otherwise remove the new ones too.
      DS_RETURN_IF_ERROR(MarkDependents(tx, ctx, project, req.DatasetId));
      if (!preview) preview = handler.LivePreview();
      if (!preview->status.ok()) {
        return Fail(kCodeSqlBuild, preview->status.error(), "SQL构造错误:" + preview->status.error().Text());
      }
      changes = Changes(req.Updates());
      DS_RETURN_IF_ERROR(CheckEditName(tx, ctx, project, req, changes));
      // Placed after Changes, so the stored form of the query's config replaces a config that came
      // with the updates.
      changes["config"] = dataset::TableConfigToStored(req.Query->Config);
      changes["sql"] = preview->sql;
      auto n = tx.Update(ctx, project, DatasetTableDef(), req.DatasetId, changes);
      if (!n.ok()) return Fail(kCodeDatasetUpdate, n.error(), "更新数据集失败:" + n.error().Text());
      // One time for the new fields and relations, so that rows written by the same rebuild carry
      // the same creation time.
      const auto now = Now();
      DS_RETURN_IF_ERROR(InsertFields(tx, ctx, project, req.DatasetId, preview->fields, now));
      return InsertRelations(tx, ctx, project, req.DatasetId, depends, now);
    });
  });
  if (!st.ok()) {
    return NameConflict(ctx, project, st.error(), metadb::GetString(changes, "name"),
                        metadb::GetString(changes, "catalog"), req.DatasetId, true);
  }
  DatasetTable out;
  Reread(ctx, project, req.DatasetId, out, false);
  return out;
}

}  // namespace ds::bi
