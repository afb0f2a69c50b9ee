/*
 * Stores dataset views in the metadata database and caches them by project and id. FindViewById
 * reads through the cache, while FindViews queries the database on every call. Create and edit
 * first count views of the same name in the catalogue to give a clear answer; a duplicate that
 * slips past the count fails on the database key, and NameConflict turns that failure into the
 * same answer.
 */
#include "view/dastvg.h"

#include <fmt/format.h>

#include <chrono>

#include "common/log.h"
#include "dataset/rows.h"
#include "dataset/tables.h"
#include "sqldb/db.h"
#include "view/codes.h"

namespace ds::view {
namespace {

using dataset::DatasetTableDef;
using dataset::DatasetViewTable;
using metadb::QueryOption;
using metadb::Row;
using nlohmann::json;

// Wraps cause as a 400 answer with a business code; callers put the cause's text into message
// themselves.
Error Fail(int code, const Error& cause, const std::string& message) {
  return Error::Wrap(cause, 400, code, json::object(), message);
}

std::string Key(const std::string& project, const std::string& id) {
  return cache::CacheKey(project, cache::kCategoryView, id);
}

Error CreateNameTaken(int64_t n) {
  return Error::New400(kCodeNameTaken, fmt::format("存在{}个同名视图，请保证视图名称唯一", n));
}
Error EditNameTaken(int64_t n, const std::string& catalog, const std::string& name) {
  return Error::NewWithField(400, kCodeNameTaken, "catalog-name", json::object(),
                             fmt::format("同目录下存在{}个同名数据集:catalog={}, name={}", n, catalog, name));
}

}  // namespace

void DASTVG::DropCache(const std::string& project, const std::string& id) {
  cache_->Delete(Key(project, id));
}

// The client is a parameter so that EditView can count inside its transaction. except_id is the
// edited view's own id, so keeping its name is no conflict; the check before a create passes an
// empty one.
Result<int64_t> DASTVG::CountNamed(metadb::Client& db, const Ctx& ctx, const std::string& project,
                                   const std::string& name, const std::string& catalog,
                                   const std::string& except_id) {
  return db.FindCount(ctx, project, DatasetViewTable(),
                      QueryOption::Where(bi::NameInCatalog(name, catalog, except_id)));
}

Error DASTVG::NameConflict(const Ctx& ctx, const std::string& project, const Error& e,
                           const std::string& name, const std::string& catalog, const std::string& id,
                           bool edit) {
  if (!sqldb::IsDuplicateKey(e)) return e;
  // The winner has committed, so a count now sees it.
  auto n = CountNamed(*db_, ctx, project, name, catalog, id);
  // With no view of that name found, the duplicate may concern another key, so the original error
  // is kept. It is also kept when the count itself fails.
  if (!n.ok() || *n == 0) return e;
  return edit ? EditNameTaken(*n, catalog, name) : CreateNameTaken(*n);
}

// Checks that the dataset exists, then that the name is free, then inserts; the first failure ends
// the create with its own code.
Result<DatasetView> DASTVG::CreateViewTx(const Ctx& ctx, const std::string& project, DatasetView v) {
  v.ProjectId = project;
  DS_RETURN_IF_ERROR(v.BeforeCreate());
  v.CreatedAt = ds::ToTime(std::chrono::system_clock::now());
  int64_t datasets = 0;
  Status st = bi::WithMigration(*db_, ctx, project, [&]() -> Status {
    DS_ASSIGN_OR_RETURN(
        datasets, db_->FindCount(ctx, project, DatasetTableDef(), QueryOption::Where({{"id", v.DatasetId}})));
    return Ok();
  });
  if (!st.ok()) return Fail(kCodeDatasetCount, st.error(), "查询视图依赖数据集错误:" + st.error().Text());
  if (datasets == 0) return Error::New400(kCodeMissing, "未找到查询视图依赖数据集:" + v.DatasetId);

  int64_t named = 0;
  st = bi::WithMigration(*db_, ctx, project, [&]() -> Status {
    DS_ASSIGN_OR_RETURN(named, CountNamed(*db_, ctx, project, v.Name, v.Catalog.id, ""));
    return Ok();
  });
  if (!st.ok()) return Fail(kCodeNameCheck, st.error(), "重名查询错误:" + st.error().Text());
  if (named > 0) return CreateNameTaken(named);

  // The count and the insert are separate statements: a concurrent create of the same name that
  // passed its count too is refused here by the name key and answered as above.
  st = bi::WithMigration(*db_, ctx, project, [&]() -> Status {
    DS_ASSIGN_OR_RETURN(auto n, db_->Save(ctx, project, DatasetViewTable(), ViewToRow(v)));
    (void)n;
    return Ok();
  });
  if (!st.ok()) {
    Error e = NameConflict(ctx, project, st.error(), v.Name, v.Catalog.id, v.ID, false);
    // The code tells the two outcomes apart: a name conflict is returned as it is, and everything
    // else is wrapped as a failed create.
    if (e.Code() == kCodeNameTaken) return e;
    return Fail(kCodeCreate, e, "视图创建失败:" + e.Text());
  }
  cache_->Set(Key(project, v.ID), std::make_shared<const DatasetView>(v));
  return v;
}

Result<DatasetView> DASTVG::EditView(const Ctx& ctx, const std::string& project, const ViewUpdateReq& req) {
  const auto updates = req.ToUpdates();
  if (updates.empty()) {
    log::Info("视图修改字段为空: viewId={}", req.ViewId);
    DatasetView only;
    only.ID = req.ViewId;
    return only;
  }
  // Declared outside the transaction because the failure path below needs the name and catalog
  // that were tried. It is assigned afresh inside the callback, so a repeated run would start from
  // the request again.
  Row changes;
  Status st = bi::WithMigration(*db_, ctx, project, [&]() -> Status {
    return db_->Transaction(ctx, project, [&](metadb::Client& tx) -> Status {
      changes = bi::Changes(updates);
      // Uniqueness concerns name and catalogue together, so changing one needs the other. With
      // only catalog "c2" sent and OriginalName "sales", the count looks for "sales" in "c2". The
      // missing half comes from the request and not from the stored row, so the Original fields
      // must hold the current values.
      if (changes.count("name") || changes.count("catalog")) {
        const std::string name =
            changes.count("name") ? metadb::GetString(changes, "name") : req.OriginalName;
        const std::string catalog =
            changes.count("catalog") ? metadb::GetString(changes, "catalog") : req.OriginalCatalog;
        auto n = CountNamed(tx, ctx, project, name, catalog, req.ViewId);
        if (!n.ok()) return Fail(kCodeNameCheck, n.error(), "重名查询错误:" + n.error().Text());
        if (*n > 0) return EditNameTaken(*n, catalog, name);
        changes["name"] = name;
        changes["catalog"] = catalog;
        // Derived from both values, so it must be written along with them; otherwise the database
        // would go on comparing the old name.
        changes[dataset::kNameKeyColumn] = dataset::DatasetNameKey(catalog, name);
      }
      auto n = tx.Update(ctx, project, DatasetViewTable(), req.ViewId, changes);
      if (!n.ok()) return Fail(kCodeUpdate, n.error(), "更新数据集失败:" + n.error().Text());
      return Ok();
    });
  });
  if (!st.ok()) {
    return NameConflict(ctx, project, st.error(), metadb::GetString(changes, "name"),
                        metadb::GetString(changes, "catalog"), req.ViewId, true);
  }
  // Dropped only after the transaction has succeeded, so a later miss loads the new row.
  DropCache(project, req.ViewId);
  DatasetView out;
  auto row = db_->FindByID(ctx, project, DatasetViewTable(), req.ViewId);
  // The edit is already stored here, so a failed read-back is not reported; the answer then has
  // only ProjectId set.
  if (row.ok() && *row) {
    if (auto v = ViewFromRow(**row); v.ok()) out = std::move(v).value();
  }
  out.ProjectId = project;
  return out;
}

Result<DatasetView> DASTVG::DelView(const Ctx& ctx, const std::string& project, const std::string& id) {
  auto n = db_->DeleteFilter(ctx, project, DatasetViewTable(), QueryOption::Where({{"id", id}}));
  if (!n.ok()) return Fail(kCodeDelete, n.error(), "删除视图失败:" + n.error().Text());
  // Dropped even when no row was deleted, so that an entry for a view already gone does not
  // linger.
  DropCache(project, id);
  if (*n == 0) return Error::New400(kCodeMissing, "被删除的视图不存在");
  DatasetView out;
  out.ID = id;
  return out;
}

Result<DatasetView> DASTVG::FindViewById(const Ctx& ctx, const std::string& project, const std::string& id) {
  const std::string key = Key(project, id);
  auto v = cache_->Do(key, [&]() -> Result<std::any> {
    if (auto hit = cache_->Get(key)) return *hit;
    // Taken before the row is read, so that a change during the read can be noticed by
    // SetIfUnchanged. Taken afterwards, an outdated row could pass as current.
    const auto epoch = cache_->Epoch();
    DS_ASSIGN_OR_RETURN(auto row, db_->FindByID(ctx, project, DatasetViewTable(), id));
    // A missing row leaves this default view, which is cached like a found one. An unknown id
    // therefore gives success with an empty view, not an error.
    DatasetView found;
    if (row) {
      DS_ASSIGN_OR_RETURN(found, ViewFromRow(*row));
    }
    auto value = std::make_shared<const DatasetView>(std::move(found));
    cache_->SetIfUnchanged(key, value, epoch);
    return std::any(value);
  });
  if (!v.ok()) return v.error();
  // The cast needs exactly the pointer type that CreateViewTx and the loader above store; any
  // other type throws. The view is copied, so setting ProjectId leaves the shared cached object
  // alone.
  DatasetView out = *std::any_cast<std::shared_ptr<const DatasetView>>(v.value());
  out.ProjectId = project;
  return out;
}

// A filter that is not an object, such as null, is ignored. A failed query leaves out untouched,
// but a row that cannot be converted leaves it with the rows before it.
Status DASTVG::FindViews(const Ctx& ctx, const std::string& project, std::vector<DatasetView>& out,
                         const json& filter) {
  QueryOption o;
  if (filter.is_object()) o.filter = filter;
  metadb::FindResult found;
  DS_RETURN_IF_ERROR(bi::WithMigration(*db_, ctx, project, [&]() -> Status {
    DS_ASSIGN_OR_RETURN(found, db_->FindFilter(ctx, project, DatasetViewTable(), o));
    return Ok();
  }));
  out.clear();
  out.reserve(found.rows.size());
  for (const auto& r : found.rows) {
    DS_ASSIGN_OR_RETURN(auto v, ViewFromRow(r));
    v.ProjectId = project;
    out.push_back(std::move(v));
  }
  return Ok();
}

Result<int64_t> DASTVG::UpdateFields(const Ctx& ctx, const std::string& project, const std::string& id,
                                     const std::vector<bi::KV>& entries) {
  DropCache(project, id);
  if (entries.empty()) return int64_t{0};
  Row changes;
  for (const auto& e : entries) changes[e.key] = e.value;
  // Set after the loop, so it replaces a lastEdit among the entries. For a repeated key the last
  // entry wins.
  changes["lastEdit"] = dataset::TimeToValue(ds::ToTime(std::chrono::system_clock::now()));
  return db_->UpdateByID(ctx, project, DatasetViewTable(), id, changes);
}

}  // namespace ds::view
