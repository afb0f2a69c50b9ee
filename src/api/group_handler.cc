#include "api/group_handler.h"

#include "api/request_ctx.h"
#include "catalog/secrets.h"
#include "http/envelope.h"
#include "http/request_helpers.h"
#include "model/db_settings.h"

namespace ds::api {
namespace {

nlohmann::json Shown(const DataGroupSchema& g) {
  nlohmann::json j = g;
  catalog::MaskAnswerSecrets(j);
  return j;
}

}  // namespace

void GroupHandler::ValidateDBSetting(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleGroup);
  auto body = http::WrappedBody(ctx);
  if (!body.ok()) return http::WriteError(ctx, body.error());
  auto settings = DBSettingsFromJson(*body);
  if (!settings.ok()) return http::WriteError(ctx, http::WrappedBodyError(settings.error().Text()));
  if (auto st = groups_->ValidateDBSetting(*settings); !st.ok()) return http::WriteError(ctx, st.error());
  http::WriteJson(ctx, 200, nlohmann::json{{"valid", true}, {"msg", "配置有效"}});
}

void GroupHandler::Query(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleGroup);
  auto option = ListOption(ctx, 160010006);
  if (!option.ok()) return http::WriteError(ctx, option.error());
  auto page = groups_->Query(MetaCtx(ctx), http::ProjectOf(ctx), std::move(option).value());
  if (!page.ok()) return http::WriteError(ctx, page.error());
  nlohmann::json items = nlohmann::json::array();
  for (const auto& g : page->items) items.push_back(Shown(g));
  // The total is counted when the query asks for it (withCount); otherwise the rows answered.
  const int64_t count = page->count > 0 ? page->count : static_cast<int64_t>(page->items.size());
  ctx.res.headers.Set("Count", std::to_string(count));
  http::WriteJson(ctx, 200, items);
}

void GroupHandler::Get(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleGroup);
  auto g = groups_->Get(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id"));
  if (!g.ok()) return http::WriteError(ctx, g.error());
  http::WriteJson(ctx, 200, Shown(*g));
}

void GroupHandler::Create(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleGroup);
  auto g = http::BindWrapped<DataGroupSchema>(ctx);
  if (!g.ok()) return http::WriteError(ctx, g.error());
  auto trace = http::BuildOperationTrace(ctx);
  if (!trace.ok()) return http::WriteError(ctx, trace.error());
  if (auto st = groups_->Create(MetaCtx(ctx), http::ProjectOf(ctx), *g, *trace); !st.ok()) {
    return http::WriteError(ctx, st.error());
  }
  http::WriteJson(ctx, 200, nlohmann::json{{"InsertedID", g->id}});
}

void GroupHandler::Change(http::Context& ctx, bool replace) {
  http::SetModule(ctx, http::kModuleGroup);
  auto g = http::BindWrapped<DataGroupSchema>(ctx);
  if (!g.ok()) return http::WriteError(ctx, g.error());
  auto trace = http::BuildOperationTrace(ctx);
  if (!trace.ok()) return http::WriteError(ctx, trace.error());
  const auto project = http::ProjectOf(ctx);
  const auto id = ctx.Param("id");
  auto mctx = MetaCtx(ctx);
  if (catalog::HasMaskedValue(g->setting)) {
    auto stored = groups_->Get(mctx, project, id);
    if (!stored.ok()) return http::WriteError(ctx, stored.error());
    if (auto st = catalog::RestoreGroupSecrets(*g, *stored, 160010040); !st.ok()) {
      return http::WriteError(ctx, st.error());
    }
  }
  WriteStatus(ctx, replace ? groups_->Replace(mctx, project, id, std::move(g).value(), *trace)
                           : groups_->Update(mctx, project, id, std::move(g).value(), *trace));
}

void GroupHandler::Update(http::Context& ctx) {
  Change(ctx, false);
}
void GroupHandler::Replace(http::Context& ctx) {
  Change(ctx, true);
}

void GroupHandler::Delete(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleGroup);
  auto trace = http::BuildOperationTrace(ctx);
  if (!trace.ok()) return http::WriteError(ctx, trace.error());
  WriteStatus(ctx, groups_->Delete(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id"), *trace));
}

void GroupHandler::DeleteMany(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleGroup);
  auto option = ListOption(ctx, 160010006);
  if (!option.ok()) return http::WriteError(ctx, option.error());
  auto trace = http::BuildOperationTrace(ctx);
  if (!trace.ok()) return http::WriteError(ctx, trace.error());
  WriteStatus(ctx, groups_->DeleteMany(MetaCtx(ctx), http::ProjectOf(ctx), *option));
}

}  // namespace ds::api
