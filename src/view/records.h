// View records: the stored view (`DatasetView`, table dataset_view), its create and change requests,
// with their JSON forms and the stored row form. The query of a view is a `sql::QueryParam`, stored as
// its JSON text. Plain values: copy freely; not synchronised.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"
#include "dataset/records.h"
#include "metadb/value.h"
#include "sql/query_param.h"

namespace ds::view {

using dataset::GroupConfig;
using dataset::JsonObject;
using dataset::MyModel;
using sql::QueryParam;

struct DatasetView : MyModel, GroupConfig {
  std::string DatasetId;
  QueryParam Config;
  std::string Name;
  JsonObject Style;     // null: absent
  std::string Corrupt;  // damage mark: "dataset:" + the id of the dataset that changed or went away
};

struct ViewCreateReq : GroupConfig {
  std::string ProjectId;  // from the request
  std::string Name;
  std::string DatasetId;
  QueryParam Config;
  JsonObject Style;

  // `ToDatasetView`: the record to store (no id yet); refuses an empty project ("projectId is empty").
  Result<DatasetView> ToDatasetView() const;
};

struct ViewUpdateReq {
  std::string ProjectId, ViewId;  // from the request
  std::string Name;               // empty: no change
  std::optional<QueryParam> Config;
  JsonObject Style;                           // null: no change
  std::optional<GroupConfig> Group;           // present when catalog or order is given
  std::string OriginalCatalog, OriginalName;  // filled by the service

  // `ToUpdates`: catalog (when its id is set) and order (when given), name, style, config — each only
  // when it changes.
  nlohmann::ordered_json ToUpdates() const;
};

void to_json(nlohmann::json& j, const DatasetView& v);
void from_json(const nlohmann::json& j, DatasetView& v);
void to_json(nlohmann::json& j, const ViewCreateReq& v);
void from_json(const nlohmann::json& j, ViewCreateReq& v);
// Reads the body of a change: `config` and the catalogue position are present exactly when given.
void from_json(const nlohmann::json& j, ViewUpdateReq& v);

// The row of dataset_view, with the unique name key of (catalogue, name).
metadb::Row ViewToRow(const DatasetView& v);
// A config stored as anything but text or a byte string fails with "unsupported type %T".
Result<DatasetView> ViewFromRow(const metadb::Row& row);

}  // namespace ds::view
