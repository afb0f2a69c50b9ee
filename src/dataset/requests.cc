/*
 * Reads the JSON bodies of dataset and field requests, turns the parsed requests into a new
 * dataset record or a set of column updates, and writes preview answers. Absent or null keys keep
 * the member defaults, and Updates and ToMap take those defaults to mean no change. Project ids
 * are not read from the body, so the caller must set them before ToDatasetTable copies one into
 * the record.
 */
#include "dataset/requests.h"

#include <cctype>

#include "dataset/json_util.h"

namespace ds::dataset {
namespace {

using nlohmann::json;

}  // namespace

DatasetTable DbDatasetCreateReq::ToDatasetTable() const {
  DatasetTable t;
  t.ID = Id;
  t.ProjectId = ProjectId;
  t.Name = Name;
  static_cast<GroupConfig&>(t) = static_cast<const GroupConfig&>(*this);
  t.Style = Style;
  // Must precede the ViewName line: it copies the request's own viewName, which the random one
  // then replaces.
  static_cast<ProviderTask&>(t) = static_cast<const ProviderTask&>(*this);
  t.ViewName = RandomViewName();
  // A union keeps an empty source and SYNC_Illegal.
  if (Lower(DatasetType) != "union") {
    t.DataSourceID = DataSourceId;
    t.Mode = Mode;
  }
  // Tests the request's source, not t's, so it overrides the requested mode for a union as well.
  if (DataSourceId == kBuiltinDataSourceId) t.Mode = model::SYNC_Cron;
  return t;
}

// ordered_json keeps insertion order, so the order of these lines is the order of the updates. An
// empty name cannot clear the stored one, and a new datasetType, viewName or config produces no
// update here.
nlohmann::ordered_json DatasetEditReq::Updates() const {
  nlohmann::ordered_json u = nlohmann::ordered_json::object();
  if (Group) AddGroupConfigUpdates(*Group, u);
  if (!Name.empty()) u["name"] = Name;
  if (Query) {
    if (Query->Mode != model::SYNC_Illegal) u["syncMode"] = static_cast<int>(Query->Mode);
    if (!Query->DataSourceID.empty()) u["dataSourceId"] = Query->DataSourceID;
  }
  if (!Style.is_null()) u["style"] = Style;
  return u;
}

nlohmann::ordered_json FieldUpdateBasic::ToMap() const {
  nlohmann::ordered_json u = nlohmann::ordered_json::object();
  if (!Name.empty()) u["name"] = Name;
  // Tests presence, not the value, so an explicit false is written as an update.
  if (Checked) u["checked"] = *Checked;
  if (IsMeasure) u["isMeasure"] = *IsMeasure;
  // Parsing and naming again stores the model's own name for the type, not the client's text.
  if (!BiType.empty()) u["biType"] = std::string(model::BITypeName(model::ParseBIType(BiType)));
  if (!Style.is_null()) u["style"] = Style;
  return u;
}

void from_json(const json& j, DbDatasetCreateReq& v) {
  from_json(j, static_cast<ProviderTask&>(v));
  GetIf(j, "id", v.Id);
  GetIf(j, "name", v.Name);
  GetIf(j, "dataSourceId", v.DataSourceId);
  GetIf(j, "syncMode", v.Mode);
  GetIf(j, "style", v.Style);
  GetIf(j, "catalog", v.Catalog);
  GetOpt(j, "order", v.Order);
}

void from_json(const json& j, DatasetEditReq& v) {
  GetIf(j, "name", v.Name);
  GetIf(j, "style", v.Style);
  // Tests for the key alone: {"order": null} makes Group present but empty, which adds no update.
  if (HasAny(j, {"catalog", "order"})) {
    GroupConfig g;
    GetIf(j, "catalog", g.Catalog);
    GetOpt(j, "order", g.Order);
    v.Group = g;
  }
  if (HasAny(j, {"dataSourceId", "syncMode", "datasetType", "viewName", "config"}))
    v.Query = j.get<DataQueryConfig>();
}

// A limit in the body is ignored; Limit stays 0 until the caller sets it.
void from_json(const json& j, PreviewReq& v) {
  from_json(j, static_cast<DataQueryConfig&>(v));
}

void from_json(const json& j, FieldCreateReq& v) {
  GetIf(j, "isMeasure", v.IsMeasure);
  GetIf(j, "biType", v.BiType);
  GetIf(j, "name", v.Name);
  GetIf(j, "expression", v.Expression);
  GetIf(j, "colIndex", v.ColIndex);
  GetIf(j, "style", v.Style);
}

void from_json(const json& j, FieldUpdateBasic& v) {
  GetIf(j, "fieldId", v.FieldId);
  GetIf(j, "name", v.Name);
  GetOpt(j, "checked", v.Checked);
  GetIf(j, "biType", v.BiType);
  GetOpt(j, "isMeasure", v.IsMeasure);
  GetIf(j, "style", v.Style);
}

void from_json(const json& j, FieldUpdateReq& v) {
  // The cast picks the base reader; without it this overload would call itself.
  from_json(j, static_cast<FieldUpdateBasic&>(v));
  GetIf(j, "expression", v.Expression);
}

void to_json(json& j, const DataStats& v) {
  j = json{{"grouped", v.grouped}};
  // An offset of 0 is written; only an unset one is left out.
  if (v.offset) j["offset"] = *v.offset;
  if (v.limit) j["limit"] = *v.limit;
  j["stacked"] = v.stacked;
  j["reqGroups"] = v.reqGroups;
  j["reqStacks"] = v.reqStacks;
  j["reqFields"] = v.reqFields;
  j["nCategories"] = v.nCategories;
  j["nStacks"] = v.nStacks;
  j["nValues"] = v.nValues;
}

void from_json(const json& j, DataStats& v) {
  GetIf(j, "grouped", v.grouped);
  GetOpt(j, "offset", v.offset);
  GetOpt(j, "limit", v.limit);
  GetIf(j, "stacked", v.stacked);
  GetIf(j, "reqGroups", v.reqGroups);
  GetIf(j, "reqStacks", v.reqStacks);
  GetIf(j, "reqFields", v.reqFields);
  GetIf(j, "nCategories", v.nCategories);
  GetIf(j, "nStacks", v.nStacks);
  GetIf(j, "nValues", v.nValues);
}

// Optional parts appear only when they hold something, and isDefault only when true. Kept is not
// written to the body.
void to_json(json& j, const DataPreview& v) {
  j = json{{"data", v.Data}, {"fields", v.Fields}};
  if (!v.SQL.empty()) j["sql"] = v.SQL;
  if (!v.Args.empty()) j["args"] = v.Args;
  if (!v.Style.is_null()) j["style"] = v.Style;
  if (v.IsDefault) j["isDefault"] = true;
  if (v.Stat) j["stat"] = *v.Stat;
}

}  // namespace ds::dataset
