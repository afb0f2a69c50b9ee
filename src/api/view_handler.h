// HTTP handlers of /ds/view: decode the request, call the view operations of the BI back end, answer
// the record or the preview.
#pragma once

#include <memory>

#include "api/areas.h"
#include "view/views.h"

namespace ds::api {

class ViewHandler : public ViewApi {
 public:
  explicit ViewHandler(std::shared_ptr<view::BiBeViews> views) : views_(std::move(views)) {}

  Answer Preview(Context& ctx) override;
  Answer QueryViews(Context& ctx) override;
  Answer UpdateView(Context& ctx) override;
  Answer SaveView(Context& ctx) override;
  Answer DeleteView(Context& ctx) override;

 private:
  std::shared_ptr<view::BiBeViews> views_;
};

}  // namespace ds::api
