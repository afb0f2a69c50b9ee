// Dataset fixtures shared by the SQL tests: orders, users and sales over table datasets and a union.
#pragma once

#include <string>
#include <vector>

#include "dataset/records.h"
#include "sql/query_param.h"

namespace ds::sql::testdata {

// Field ids are UUID-shaped so computed expressions can reference them.
inline const std::string kOrderId = "00000000-0000-4000-8000-000000000001";
// Ids must stay distinct across the datasets, since relations, union field lists and computed
// expressions look fields up by id alone.
inline const std::string kOrderAmount = "00000000-0000-4000-8000-000000000002";
inline const std::string kOrderUser = "00000000-0000-4000-8000-000000000003";
inline const std::string kUserId = "00000000-0000-4000-8000-000000000011";
inline const std::string kUserName = "00000000-0000-4000-8000-000000000012";
inline const std::string kSaleRegion = "00000000-0000-4000-8000-000000000021";
inline const std::string kSaleAmount = "00000000-0000-4000-8000-000000000022";
inline const std::string kSaleStatus = "00000000-0000-4000-8000-000000000023";
inline const std::string kSaleProduct = "00000000-0000-4000-8000-000000000024";
inline const std::string kSaleDouble = "00000000-0000-4000-8000-000000000025";

// Checked starts out true, so a test that wants a column left out of the select clears it
// afterwards. The col argument becomes ColIndex, which PreviewSQLSQ sorts by, so it sets the
// output order whatever the order of the list.
inline dataset::DatasetField Field(const std::string& id, const std::string& orig, const std::string& name,
                                   int64_t col, bool measure = false, bool calculated = false) {
  dataset::DatasetField f;
  f.ID = id;
  f.OriginalName = orig;
  f.Name = name;
  f.ColIndex = col;
  f.Checked = true;
  f.IsMeasure = measure;
  f.Calculated = calculated;
  return f;
}

// Without a name the dataset takes its table name. Mode is direct and DataSourceID is fixed, so a
// test that needs another outcome from UnionInfo has to overwrite them.
inline dataset::FullDsInfo TableDs(const std::string& id, const std::string& table, const std::string& view,
                                   std::vector<dataset::DatasetField> fields, const std::string& name = "") {
  dataset::FullDsInfo d;
  d.ID = id;
  d.Name = name.empty() ? table : name;
  d.DatasetType = "table";
  d.ViewName = view;
  d.Config.Table = table;
  d.DataSourceID = "src-1";
  d.Mode = model::SYNC_Direct;
  d.Fields = std::move(fields);
  return d;
}

inline dataset::FullDsInfo Orders(const std::string& view = "o") {
  return TableDs("d-orders", "orders", view,
                 {Field(kOrderId, "id", "编号", 0), Field(kOrderAmount, "amount", "amount", 1, true),
                  Field(kOrderUser, "user_id", "user_id", 2)});
}
inline dataset::FullDsInfo Users(const std::string& view = "u") {
  return TableDs("d-users", "users", view,
                 {Field(kUserId, "id", "id", 0), Field(kUserName, "name", "name", 1)});
}
inline dataset::FullDsInfo Sales(const std::string& view = "Qwerty") {
  // The computed field keeps its expression in OriginalName, with the source column given by id in
  // square brackets; in SQL it turns into "amount" * 2. Position 10001 sorts it behind the four
  // table columns.
  return TableDs("d-sales", "sales", view,
                 {Field(kSaleRegion, "region", "区域名", 0), Field(kSaleAmount, "amount", "金额", 1, true),
                  Field(kSaleStatus, "status", "status", 2), Field(kSaleProduct, "product", "product", 3),
                  Field(kSaleDouble, "[" + kSaleAmount + "] * 2", "double", 10001, true, true)});
}

// orders (root: id, amount) LEFT JOIN users (name) ON orders.user_id = users.id.
inline dataset::ProviderTask OrdersUsersUnion(const std::string& join = "left") {
  dataset::ProviderTask t;
  t.DatasetType = "union";
  t.ViewName = "unionview";
  dataset::UnionConfig root;
  root.Dataset = "d-orders";
  // The emitted columns are the root's fields, then the child's: id, amount, name at positions 0,
  // 1 and 2. The join column user_id is not listed, yet the relation can still use it.
  root.Fields = {kOrderId, kOrderAmount};
  dataset::UnionConfig child;
  child.Dataset = "d-users";
  child.Fields = {kUserName};
  // A pair names the parent field first and the child field second, so this one gives
  // orders.user_id = users.id.
  child.Rel2Parent = dataset::DsRelation{join, {{kOrderUser, kUserId}}};
  root.Children.push_back(child);
  t.Config.Union = root;
  return t;
}

// The field list a reload of the union gives: positions follow the emitted columns.
inline std::vector<dataset::DatasetField> UnionFields() {
  // These ids differ from the dataset field ids, so columns are tied to the union by ColIndex: f-3
  // at position 2 resolves to the name column of users. Change this list together with the Fields
  // in OrdersUsersUnion.
  return {Field("f-1", "id", "order_id", 0), Field("f-2", "amount", "amount", 1, true),
          Field("f-3", "name", "user_name", 2)};
}

}  // namespace ds::sql::testdata
