/*
 * Converts views between the C++ record, the JSON of requests and answers, the change list of an
 * update and the stored row. ToDatasetView turns a create request into a record; ViewToRow and
 * ViewFromRow carry records to and from their row form. The header and catalogue parts go through
 * the shared dataset helpers.
 */
#include "view/records.h"

#include "dataset/json_util.h"
#include "dataset/rows.h"

namespace ds::view {
namespace {

using dataset::GetIf;
using dataset::GetOpt;
using dataset::HasAny;
using nlohmann::json;

}  // namespace

Result<DatasetView> ViewCreateReq::ToDatasetView() const {
  if (ProjectId.empty()) return Error::Plain("projectId is empty");
  DatasetView v;
  v.ProjectId = ProjectId;
  v.DatasetId = DatasetId;
  v.Name = Name;
  v.Config = Config;
  v.Style = Style;
  // The cast copies just the GroupConfig base, the part that request and record have in common.
  static_cast<GroupConfig&>(v) = static_cast<const GroupConfig&>(*this);
  return v;
}

// An empty name and a null style mean no change, so an update cannot set either value. A request
// holding just the name "a" gives {"name":"a"}; one without changes gives an empty object.
nlohmann::ordered_json ViewUpdateReq::ToUpdates() const {
  nlohmann::ordered_json u = nlohmann::ordered_json::object();
  if (Group) dataset::AddGroupConfigUpdates(*Group, u);
  if (!Name.empty()) u["name"] = Name;
  if (!Style.is_null()) u["style"] = Style;
  if (Config) u["config"] = json(*Config);
  return u;
}

void to_json(json& j, const DatasetView& v) {
  j = json::object();
  dataset::HeaderToJson(j, v);
  j["datasetId"] = v.DatasetId;
  j["config"] = v.Config;
  j["name"] = v.Name;
  if (!v.Style.is_null()) j["style"] = v.Style;
  dataset::GroupToJson(j, v);
  if (!v.Corrupt.empty()) j["corrupt"] = v.Corrupt;
}

void from_json(const json& j, DatasetView& v) {
  dataset::HeaderFromJson(j, v);
  GetIf(j, "datasetId", v.DatasetId);
  GetIf(j, "config", v.Config);
  GetIf(j, "name", v.Name);
  GetIf(j, "style", v.Style);
  dataset::GroupFromJson(j, v);
  GetIf(j, "corrupt", v.Corrupt);
}

void to_json(json& j, const ViewCreateReq& v) {
  j = json{{"name", v.Name}, {"datasetId", v.DatasetId}, {"config", v.Config}};
  if (!v.Style.is_null()) j["style"] = v.Style;
  dataset::GroupToJson(j, v);
}

// The project is not read from the body: the caller sets ProjectId, or ToDatasetView refuses the
// request.
void from_json(const json& j, ViewCreateReq& v) {
  GetIf(j, "name", v.Name);
  GetIf(j, "datasetId", v.DatasetId);
  GetIf(j, "config", v.Config);
  GetIf(j, "style", v.Style);
  dataset::GroupFromJson(j, v);
}

void from_json(const json& j, ViewUpdateReq& v) {
  GetIf(j, "name", v.Name);
  GetIf(j, "style", v.Style);
  GetOpt(j, "config", v.Config);
  // Config and Group are optionals because their types have no value here that means absent.
  // Either position key alone makes Group present.
  if (HasAny(j, {"catalog", "order"})) {
    GroupConfig g;
    dataset::GroupFromJson(j, g);
    v.Group = g;
  }
}

metadb::Row ViewToRow(const DatasetView& v) {
  metadb::Row r;
  dataset::HeaderToRow(r, v);
  r["datasetId"] = v.DatasetId;
  r["config"] = sql::QueryParamToStored(v.Config);
  r["name"] = v.Name;
  r["style"] = dataset::JsonObjectToValue(v.Style);
  dataset::GroupToRow(r, v);
  r["corrupt"] = v.Corrupt;
  // Derived from the catalogue id and name of this same record; a write that changes either must
  // recompute it, or the unique key guards the old pair.
  r[dataset::kNameKeyColumn] = dataset::DatasetNameKey(v.Catalog.id, v.Name);
  return r;
}

Result<DatasetView> ViewFromRow(const metadb::Row& row) {
  DatasetView v;
  DS_RETURN_IF_ERROR(dataset::HeaderFromRow(row, v));
  DS_ASSIGN_OR_RETURN(v.DatasetId, dataset::TextFromRow(row, "datasetId"));
  DS_ASSIGN_OR_RETURN(std::string config, dataset::TextFromRow(row, "config"));
  // Empty text is not parsed and leaves the default QueryParam, so such a row still loads.
  if (!config.empty()) {
    DS_ASSIGN_OR_RETURN(v.Config, sql::QueryParamFromStored(config));
  }
  DS_ASSIGN_OR_RETURN(v.Name, dataset::TextFromRow(row, "name"));
  DS_ASSIGN_OR_RETURN(v.Style, dataset::JsonObjectFromRow(row, "style"));
  DS_RETURN_IF_ERROR(dataset::GroupFromRow(row, v));
  DS_ASSIGN_OR_RETURN(v.Corrupt, dataset::TextFromRow(row, "corrupt"));
  return v;
}

}  // namespace ds::view
