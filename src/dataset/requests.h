// Request and result records of the dataset operations. Members marked "from the request" are filled
// by the front end from the path or the project header, never from the body. Plain values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dataset/records.h"

namespace ds::dataset {

struct DbDatasetCreateReq : ProviderTask, GroupConfig {
  std::string Id;
  std::string Name;
  std::string DataSourceId;
  SyncMode Mode = model::SYNC_Illegal;
  std::string ProjectId;  // from the request
  JsonObject Style;

  // The dataset record to create: a fresh random six-letter viewName; source and mode copied unless
  // the kind is "union"; the built-in source forces mode 2.
  DatasetTable ToDatasetTable() const;
};

struct DatasetEditReq {
  std::string ProjectId;  // from the request
  std::string DatasetId;  // from the request
  std::string Name;
  JsonObject Style;                           // null: no change
  std::optional<GroupConfig> Group;           // present when catalog or order is given
  std::optional<DataQueryConfig> Query;       // present when any query key is given
  std::string OriginalCatalog, OriginalName;  // filled by the service

  // Column updates in order: catalog, order, name, syncMode, dataSourceId, style.
  nlohmann::ordered_json Updates() const;
};

struct PreviewReq : DataQueryConfig {
  int64_t Limit = 0;      // not read from the body
  std::string ProjectId;  // from the request
};

struct FieldCreateReq {
  std::string ProjectId, TableId;  // from the request
  bool IsMeasure = false;
  BIType BiType = model::FT_String;
  std::string Name;
  std::string Expression;
  int64_t ColIndex = 0;  // 0: none given
  JsonObject Style;
};

struct FieldUpdateBasic {
  std::string FieldId;
  std::string Name;
  std::optional<bool> Checked;
  std::string BiType;  // name rule; empty for no change
  std::optional<bool> IsMeasure;
  JsonObject Style;  // null: no change

  // name, checked, isMeasure, biType (as a BIType), style, each when given.
  nlohmann::ordered_json ToMap() const;
};

struct FieldUpdateReq : FieldUpdateBasic {
  std::string ProjectId, TableId;  // from the request
  std::string Expression;
};

struct FieldBatchUpdateReq {
  std::string TableId, ProjectId;  // from the request
  std::vector<FieldUpdateBasic> Updates;
};

struct FieldsReloadReq {
  std::string ProjectId, TableId;  // from the request
};

struct DataStats {
  bool grouped = false;
  std::optional<uint64_t> offset, limit;
  bool stacked = false;
  int64_t reqGroups = 0, reqStacks = 0, reqFields = 0, nCategories = 0, nStacks = 0, nValues = 0;
};

// How a preview with a result lifetime was answered: from a kept result (and its age) or not. Goes
// into the answer's headers, not its body.
struct KeptAnswer {
  bool hit = false;
  std::int64_t age_sec = 0;
};

struct DataPreview {
  std::vector<nlohmann::json> Data;  // each row a JSON array
  std::vector<DatasetField> Fields;
  std::string SQL;
  std::vector<nlohmann::json> Args;
  JsonObject Style;
  bool IsDefault = false;
  std::optional<DataStats> Stat;
  std::optional<KeptAnswer> Kept;  // only with App.Preview.CacheSec
};

struct Paging {
  uint64_t page = 0, size = 0, total = 0;
  std::optional<uint64_t> limit;
};
inline Paging StandardPreviewPaging() {
  return Paging{0, 0, 0, 1000};
}
inline Paging MinPaging() {
  return Paging{0, 0, 0, 1};
}

struct SqlCol {
  std::string Name;
  std::string DBType;
  int64_t Length = 0;
  int TypeCode = -1;  // BIType, or -1 when the database reported no column types
};

void from_json(const nlohmann::json& j, DbDatasetCreateReq& v);
// Reads the body of an edit: the optional parts are present exactly when one of their keys is.
void from_json(const nlohmann::json& j, DatasetEditReq& v);
void from_json(const nlohmann::json& j, PreviewReq& v);
void from_json(const nlohmann::json& j, FieldCreateReq& v);
void from_json(const nlohmann::json& j, FieldUpdateBasic& v);
void from_json(const nlohmann::json& j, FieldUpdateReq& v);
void to_json(nlohmann::json& j, const DataStats& v);
void from_json(const nlohmann::json& j, DataStats& v);
void to_json(nlohmann::json& j, const DataPreview& v);

}  // namespace ds::dataset
