#include "api/interface_handler.h"

#include "api/request_ctx.h"
#include "catalog/secrets.h"
#include "http/envelope.h"
#include "http/request_helpers.h"

namespace ds::api {
namespace {

nlohmann::json Shown(const catalog::DataInterfaceSchema& s) {
  nlohmann::json j = s;
  catalog::MaskAnswerSecrets(j);
  return j;
}

}  // namespace

void InterfaceHandler::Query(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleInterface);
  auto option = ListOption(ctx, 160020006);
  if (!option.ok()) return http::WriteError(ctx, option.error());
  auto page = interfaces_->Query(MetaCtx(ctx), http::ProjectOf(ctx), std::move(option).value());
  if (!page.ok()) return http::WriteError(ctx, page.error());
  nlohmann::json items = nlohmann::json::array();
  for (const auto& s : page->items) items.push_back(Shown(s));
  // The total is counted when the query asks for it (withCount); otherwise the rows answered.
  const int64_t count = page->count > 0 ? page->count : static_cast<int64_t>(page->items.size());
  ctx.res.headers.Set("Count", std::to_string(count));
  http::WriteJson(ctx, 200, items);
}

void InterfaceHandler::Get(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleInterface);
  auto s = interfaces_->Get(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id"));
  if (!s.ok()) return http::WriteError(ctx, s.error());
  http::WriteJson(ctx, 200, Shown(*s));
}

void InterfaceHandler::Create(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleInterface);
  auto s = http::BindPlain<catalog::DataInterfaceSchema>(ctx);
  if (!s.ok()) return http::WriteError(ctx, s.error());
  auto trace = http::BuildOperationTrace(ctx);
  if (!trace.ok()) return http::WriteError(ctx, trace.error());
  if (auto st = interfaces_->Create(MetaCtx(ctx), http::ProjectOf(ctx), *s, *trace); !st.ok()) {
    return http::WriteError(ctx, st.error());
  }
  http::WriteJson(ctx, 200, nlohmann::json{{"InsertedID", s->id}});
}

void InterfaceHandler::Change(http::Context& ctx, bool replace) {
  http::SetModule(ctx, http::kModuleInterface);
  auto s = http::BindPlain<catalog::DataInterfaceSchema>(ctx);
  if (!s.ok()) return http::WriteError(ctx, s.error());
  auto trace = http::BuildOperationTrace(ctx);
  if (!trace.ok()) return http::WriteError(ctx, trace.error());
  const auto project = http::ProjectOf(ctx);
  const auto id = ctx.Param("id");
  auto mctx = MetaCtx(ctx);
  if (catalog::HasMaskedValue(s->setting)) {
    auto stored = interfaces_->Get(mctx, project, id);
    if (!stored.ok()) return http::WriteError(ctx, stored.error());
    if (auto st = catalog::RestoreInterfaceSecrets(*s, *stored, 160020040); !st.ok()) {
      return http::WriteError(ctx, st.error());
    }
  }
  WriteStatus(ctx, replace ? interfaces_->Replace(mctx, project, id, std::move(s).value(), *trace)
                           : interfaces_->Update(mctx, project, id, std::move(s).value(), *trace));
}

void InterfaceHandler::Update(http::Context& ctx) {
  Change(ctx, false);
}
void InterfaceHandler::Replace(http::Context& ctx) {
  Change(ctx, true);
}

void InterfaceHandler::Delete(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleInterface);
  auto trace = http::BuildOperationTrace(ctx);
  if (!trace.ok()) return http::WriteError(ctx, trace.error());
  WriteStatus(ctx, interfaces_->Delete(MetaCtx(ctx), http::ProjectOf(ctx), ctx.Param("id"), *trace));
}

void InterfaceHandler::DeleteMany(http::Context& ctx) {
  http::SetModule(ctx, http::kModuleInterface);
  auto option = ListOption(ctx, 160020006);
  if (!option.ok()) return http::WriteError(ctx, option.error());
  auto trace = http::BuildOperationTrace(ctx);
  if (!trace.ok()) return http::WriteError(ctx, trace.error());
  WriteStatus(ctx, interfaces_->DeleteMany(MetaCtx(ctx), http::ProjectOf(ctx), *option));
}

}  // namespace ds::api
