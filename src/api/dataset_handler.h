// HTTP handlers of /ds/dataset/table and /ds/dataset/field: decode the request, call the BI back end's
// dataset, field and preview operations, answer the record. The table-query routes keep the area's
// defaults here.
#pragma once

#include <memory>

#include "api/areas.h"
#include "bi/bibe.h"

namespace ds::api {

class DatasetHandler : public DatasetApi {
 public:
  explicit DatasetHandler(std::shared_ptr<bi::BiBe> be) : be_(std::move(be)) {}

  Answer QueryDatasets(Context& ctx) override;
  Answer FindDatasetById(Context& ctx) override;
  Answer EditDataset(Context& ctx) override;
  Answer SaveDataset(Context& ctx) override;
  Answer DeleteDatasetTable(Context& ctx) override;
  Answer DumpDataset(Context& ctx) override;
  // Fields and previews (dataset_field_handler.cc).
  Answer Preview(Context& ctx) override;
  Answer FieldsByTable(Context& ctx) override;
  Answer UpdateBatchFields(Context& ctx) override;
  Answer ReloadFields(Context& ctx) override;
  Answer CreateCustomField(Context& ctx) override;
  Answer UpdateCustomField(Context& ctx) override;
  Answer DeleteCustomField(Context& ctx) override;
  // The JSON schema and the table-style queries (dataset_field_handler.cc).
  Answer JSONSchema(Context& ctx) override;
  Answer QueryData(Context& ctx) override;

 private:
  std::shared_ptr<bi::BiBe> be_;
};

}  // namespace ds::api
