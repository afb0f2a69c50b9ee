// BiBeViews: the view part of the BI back end BiBe — creating, changing, deleting and listing views
// with their operation-log entries, and the chart previews of a stored view (`ViewPreview`) and of an
// unsaved configuration (`ViewLivePreview`). Both front ends call these operations; they know nothing
// of HTTP or gRPC and answer values or errors. Built once by the wiring; thread-safe (no mutable state
// of its own: the stores, the pool and the logger lock themselves).
//
//   auto views = std::make_shared<view::BiBeViews>(view::BiBeViewsDeps{be, sources, dastvg, oplog});
//   DS_ASSIGN_OR_RETURN(dataset::DataPreview p, views->ViewPreview(ctx, project, view_id));
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bi/bibe.h"
#include "dataset/requests.h"
#include "datasource/bibe_sources.h"
#include "oplog/operation_logger.h"
#include "oplog/operation_trace.h"
#include "view/dastvg.h"
#include "view/records.h"

namespace ds::view {

using dataset::DataPreview;

struct BiBeViewsDeps {
  std::shared_ptr<bi::BiBe> be;                      // datasets, fields and query handlers
  std::shared_ptr<datasource::BiBeSources> sources;  // the SQL-debug switch, clearing damage marks
  std::shared_ptr<DASTVG> views;
  std::shared_ptr<oplog::OperationLogger> oplog;
};

class BiBeViews {
 public:
  explicit BiBeViews(BiBeViewsDeps deps) : deps_(std::move(deps)) {}

  Result<DatasetView> SaveView(const Ctx& ctx, const oplog::OperationTrace& trace, const ViewCreateReq& req);
  Result<DatasetView> UpdateView(const Ctx& ctx, const oplog::OperationTrace& trace, ViewUpdateReq req);
  Result<DatasetView> DeleteView(const Ctx& ctx, const std::string& project,
                                 const oplog::OperationTrace& trace, const std::string& id);
  Result<std::vector<DatasetView>> QueryViews(const Ctx& ctx, const std::string& project,
                                              const nlohmann::json& filter);
  Result<DatasetView> FindViewById(const Ctx& ctx, const std::string& project, const std::string& id);

  // The preview of a stored view, with its style; a successful preview clears the view's damage mark
  // in the background.
  // `fresh`: the caller asks for a fresh result (neither a kept one nor one already running).
  Result<DataPreview> ViewPreview(const Ctx& ctx, const std::string& project, const std::string& view_id,
                                  bool fresh = false);
  // The preview of an unsaved configuration (dataset id, config and style of the request).
  Result<DataPreview> ViewLivePreview(const Ctx& ctx, const ViewCreateReq& req, bool fresh = false);

  // `viewPublic`: the common core of both previews (no style); the gRPC preview calls it directly.
  // Identical previews (dataset and configuration) share their run and, with a lifetime, their result.
  // `epoch`: the preview epoch from before the caller read the view; none: taken here.
  Result<DataPreview> ViewPublic(const Ctx& ctx, const std::string& dataset_id, const std::string& project,
                                 const QueryParam& param, bool fresh = false,
                                 std::optional<std::uint64_t> epoch = std::nullopt);

  DASTVG& views() { return *deps_.views; }

 private:
  BiBeViewsDeps deps_;
};

}  // namespace ds::view
