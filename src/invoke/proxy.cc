#include "invoke/proxy.h"

#include <fmt/format.h>

#include <vector>

#include "cache/local_cache.h"
#include "invoke/db_operation.h"
#include "invoke/detail/steps.h"
#include "invoke/raw_sql.h"
#include "model/db_type.h"
#include "provider/provider.h"
#include "tmpl/convert.h"

namespace ds::invoke {
namespace {

using detail::Dump;
using detail::ScriptOf;
using detail::Wrap;
using nlohmann::json;

// Default texts of the invocation's response errors (the catalogue localises them by code).
constexpr int kLookup = 160030001, kNoGroup = 160030005, kUnknownType = 160030006, kOutputScript = 160030042,
              kOutputKind = 160030043, kOutputJson = 160030044, kConnKind = 160030049, kTemplate = 160030050,
              kSetting = 160030051, kGenSql = 160030052, kProvider = 160030053, kExec = 160030054,
              kSource = 160010023;

json ExecRecord(const sqldb::ExecResult& r) {
  json j = json::object();
  j["rowsAffected"] = r.rows_affected.ok() ? *r.rows_affected : 0;
  j["rowsAffectedErr"] = r.rows_affected.ok() ? "" : r.rows_affected.error().Text();
  j["lastInsertId"] = r.last_insert_id.ok() ? *r.last_insert_id : 0;
  j["lastInsertIdErr"] = r.last_insert_id.ok() ? "" : r.last_insert_id.error().Text();
  return j;
}

// Longest time an interface may keep its results (`setting.cache.ttlSec`).
constexpr std::int64_t kMaxResultLifetimeSec = 24 * 3600;

// `setting.cache.ttlSec` of an interface: whole seconds, 0 (the default) when absent, not a number or
// not positive, cut to a day.
std::chrono::seconds ResultLifetime(const json& setting) {
  if (!setting.is_object()) return std::chrono::seconds(0);
  auto c = setting.find("cache");
  if (c == setting.end() || !c->is_object()) return std::chrono::seconds(0);
  auto t = c->find("ttlSec");
  if (t == c->end() || !t->is_number()) return std::chrono::seconds(0);
  const double sec = t->get<double>();
  if (!(sec >= 1)) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<double>(sec, kMaxResultLifetimeSec)));
}

// The result cache's key of a query: everything its rows depend on. Parts are separated by a byte no
// identifier, statement text or JSON dump of ours holds unescaped.
std::string ResultKey(const InvokeRequest& req, const catalog::DataInterfaceSchema& iface,
                      std::string_view dialect, bool as_text, const std::string& sql, const json& args) {
  constexpr char kSep = '\x1f';
  std::string key;
  key.append("invoke").append(1, kSep).append(req.project).append(1, kSep).append(iface.id);
  key.append(1, kSep).append(iface.data_group.id).append(1, kSep).append(dialect).append(1, kSep);
  key.append(as_text ? "text" : "table").append(1, kSep).append(Dump(args)).append(1, kSep).append(sql);
  return key;
}

InvokeOutput Answered(const InvokeRequest& req, InvokeOutput out) {
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(req.log, "请求: {} 执行后的数据: {}", req.key,
               std::holds_alternative<std::string>(out.value) ? std::get<std::string>(out.value)
                                                              : Dump(std::get<json>(out.value)));
  }
  return out;
}

}  // namespace

Proxy::Proxy(ProxyDeps deps, ProxyOptions options) : deps_(std::move(deps)), options_(options) {
  if (!deps_.metrics) return;
  // Looked up once: a registry lookup per invocation takes its lock on every call.
  for (int kind = 0; kind < 2; ++kind) {
    for (int ok = 0; ok < 2; ++ok) {
      const metrics::Labels labels = {{"kind", kind == 0 ? "db" : "http"}, {"result", ok ? "ok" : "error"}};
      series_[kind][ok].count =
          &deps_.metrics->Counter("ds_invocations_total", "Data interface invocations.", labels);
      series_[kind][ok].duration = &deps_.metrics->Histogram("ds_invocation_duration_seconds",
                                                             "Time of a data interface invocation.", labels);
    }
  }
}

Result<InvokeOutput> Proxy::Invoke(const InvokeRequest& req) {
  // Taken before the records are read: a change after it keeps this call's rows out of the cache.
  const std::uint64_t epoch = deps_.results ? deps_.results->Epoch() : 0;
  auto iface = deps_.interfaces->GetByKey(req.ctx, req.project, req.key);
  if (!iface.ok()) return Wrap(iface.error(), kLookup, "查询数据接口失败");
  if (!iface->id.empty() && iface->data_group.id.empty()) return Error::New400(kNoGroup, "分组标识为空");
  const std::string& type = iface->data_group.type;
  if (type != "db" && type != "http") return Error::New400(kUnknownType, "未知分组类型");
  if (type == "http" && !deps_.http) return Error::New(501, 501, json::object(), "http数据接口调用未实现");
  const auto start = std::chrono::steady_clock::now();
  Result<InvokeOutput> out = type == "db" ? InvokeDB(req, *iface, epoch) : deps_.http->Invoke(req, *iface);
  if (deps_.metrics) {
    const Series& series = series_[type == "db" ? 0 : 1][out.ok() ? 1 : 0];
    series.count->Add();
    series.duration->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (out.ok() && deps_.oplog) {
    deps_.oplog->FireLog("数据接口运行", "IF_EXEC_LOG", {"key", req.key, "id", iface->id}, req.trace);
  }
  return out;
}

Result<datasource::Connection> Proxy::LoadConnection(const InvokeRequest& req, const std::string& group_id) {
  if (auto c = deps_.pool->LoadConnection(req.project, group_id)) return *c;
  auto src = deps_.sources->FindDataSourceById(req.ctx, req.project, group_id);
  if (!src.ok())
    return Error::New(400, kSource, {{"err", src.error().Text()}}, "查询配置失败: " + src.error().Text());
  src->project_id = req.project;
  if (auto st = deps_.pool->BuildAndStore(req.ctx, *src); !st.ok())
    return Error::New(400, kSource, {{"err", st.error().Text()}}, "构建连接失败: " + st.error().Text());
  if (auto c = deps_.pool->LoadConnection(req.project, group_id)) return *c;
  log::Warn(req.log, "!!重连成功后未成功加载!!");
  return Error::New(400, kSource, {{"err", "id=" + group_id}}, "DB数据源未连接: id=" + group_id);
}

template <typename Fn>
auto Proxy::Guarded(sqldb::DB& db, const std::string& marker, const Deadline& request, Fn&& run)
    -> decltype(run()) {
  if (marker.empty() || !deps_.watchdog) return run();
  // The statement ends at its own timeout, and earlier when its request ends: the caller's deadline
  // passed, the client went away or the server stops. Nobody waits for its rows then.
  const auto timeout = options_.statement_timeout;
  const auto at = timeout.count() > 0 ? StatementWatchdog::Clock::now() + timeout
                                      : StatementWatchdog::Clock::time_point::max();
  const std::uint64_t ticket = deps_.watchdog->Arm(at, request, [&db, marker, timeout] {
    if (auto st = CancelMarkedStatement(db, marker); !st.ok()) {
      log::Warn("取消SQL失败({}ms): {}", timeout.count(), st.error().Text());
    }
  });
  auto result = run();
  // A cancelled statement may still come back without an error (MySQL's SLEEP answers 1 when
  // killed): once the cancellation fired, the result is never trusted.
  if (deps_.watchdog->Disarm(ticket)) {
    const std::string cause = result.ok() ? std::string() : ": " + result.error().Text();
    if (request.Done())
      return Error::Plain(fmt::format("请求已结束({})，SQL已在数据库上取消{}", request.Reason(), cause));
    return Error::Plain(fmt::format("SQL执行超过{}毫秒，已在数据库上取消{}", timeout.count(), cause));
  }
  return result;
}

Result<InvokeOutput> Proxy::InvokeDB(const InvokeRequest& req, const catalog::DataInterfaceSchema& iface,
                                     std::uint64_t epoch) {
  if (log::Enabled(log::Level::kDebug))
    log::Debug(req.log, "请求: {} 执行db请求: {}", req.key, Dump(req.data));
  // The built-in source is the service's own metadata database: never reachable through a group a
  // project could name after it.
  if (iface.data_group.id == datasource::kPredefinedID)
    return Error::New(400, kSource, {{"err", "内置数据源不能用于数据接口"}},
                      "查询配置失败: 内置数据源不能用于数据接口");
  DS_ASSIGN_OR_RETURN(datasource::Connection conn, LoadConnection(req, iface.data_group.id));
  auto db = conn.SqlDB();
  if (!db) return Error::New400(kConnKind, "数据库连接类型错误");

  DS_ASSIGN_OR_RETURN(detail::PreparedInput input,
                      detail::PrepareInput(deps_.scripts.get(), iface, req.data, req.ctx));
  DS_RETURN_IF_ERROR(detail::PinProject(input, req.project));
  json data = std::move(input.data);
  std::string variables = std::move(input.variables);

  const DBType kind = conn.Type();
  const std::string dialect(ds::Dialect(kind));
  tmpl::TemplateEnv env;
  env.log = req.log;
  env.platform = deps_.platform.get();
  env.system_variables = deps_.system_variables.get();
  env.scripts = deps_.scripts.get();
  // The raw statement is filled by its own rules (values escaped for their place in the SQL); every
  // other setting goes through the common templating.
  json setting = iface.setting.is_object() ? iface.setting : json::object();
  std::optional<std::string> raw_sql;
  if (auto it = setting.find("sql"); it != setting.end() && it->is_string()) {
    raw_sql = it->get<std::string>();
    setting.erase(it);
  }
  auto converted = tmpl::ConvertVariable(env, variables, setting);
  if (!converted.ok()) return Wrap(converted.error(), kTemplate, "数据接口配置模板转换失败");
  if (raw_sql) {
    auto rendered = RenderRawSql(env, variables, *raw_sql, dialect);
    if (!rendered.ok()) return Wrap(rendered.error(), kTemplate, "数据接口配置模板转换失败");
    (*converted)["sql"] = *rendered;
  }
  auto config = ParseDBOperationConfig(*converted);
  if (!config.ok()) return Wrap(config.error(), kSetting, "数据接口配置格式错误");

  if (!config->raw_mode && !IsSQL(kind)) {
    const std::string name(ToString(kind));
    return Error::New(400, kConnKind, {{"dbtype", name}}, name + " 数据库不支持此操作").WithOwnMessage();
  }
  auto gen = GenSQL(*config, dialect);
  if (!gen.ok()) return Wrap(gen.error(), kGenSql, "生成SQL语句失败");
  const std::vector<json> json_args = gen->args.value_or(std::vector<json>{});
  // The statement line carries the caller's values, so it is a debug line (the access line names the
  // request at info); its argument text is only built when it is kept.
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(req.log, "请求: {} DB数据接口: sql={}, args={}", req.key, gen->sql,
               provider::ArgsText(json_args));
  }
  std::vector<sqldb::Value> args;
  args.reserve(json_args.size());
  for (const auto& a : json_args) args.push_back(ToSqlValue(a));

  const bool cancellable = CanCancel(db->driver());
  const std::string marker = cancellable ? NewStatementMarker() : std::string();
  const std::string statement = marker + gen->sql;

  InvokeOutput out;
  const std::string script = ScriptOf(iface, "outputScript");
  json record;
  if (config->send_type == "query") {
    // Without an output script the answer is the record's text, written while the rows are read (the
    // rows exist once, as that text); with one, the script gets the record as a table.
    const bool as_text = script.empty();
    auto read = [&]() -> Result<cache::ResultCache::Value> {
      auto p = provider::NewStandardProvider(nullptr, {}, conn, {}, options_.translator);
      if (!p.ok()) return Wrap(p.error(), kProvider, "创建数据查询失败");
      (*p)->SetReadLimits({options_.max_rows, options_.max_bytes, options_.heavy_lane});
      if (as_text) {
        // Keys in the order a dump of the record has.
        std::string body = "{\"args\":" + Dump(gen->args ? json(*gen->args) : json(nullptr)) + ",\"data\":";
        auto fields =
            Guarded(*db, marker, req.ctx, [&] { return (*p)->LiveProssingJSON(statement, args, body); });
        if (!fields.ok()) return Wrap(fields.error(), kExec, "执行SQL失败");
        body += ",\"fields\":";
        body += Dump(json(*fields));
        body += ",\"sql\":";
        body += Dump(json(gen->sql));
        body += '}';
        const std::size_t bytes = body.size();
        return cache::ResultCache::Value{std::make_shared<const std::string>(std::move(body)), bytes};
      }
      auto live = Guarded(*db, marker, req.ctx, [&] { return (*p)->LiveProssing(statement, args); });
      if (!live.ok()) return Wrap(live.error(), kExec, "执行SQL失败");
      auto table = std::make_shared<json>(json::object());
      (*table)["args"] = gen->args ? json(*gen->args) : json(nullptr);
      json rows = json::array();
      for (auto& row : live->rows) rows.push_back(std::move(row));
      (*table)["data"] = std::move(rows);
      (*table)["fields"] = live->fields;
      (*table)["sql"] = gen->sql;
      return cache::ResultCache::Value{table, 0};
    };
    Result<cache::ResultCache::Value> got = Error::Plain("not read");
    if (deps_.results && LooksLikeRead(gen->sql)) {
      // Identical queries running at once run once; with a lifetime the result is also kept.
      cache::ResultCache::Read shared;
      shared.ttl = ResultLifetime(iface.setting);
      shared.key =
          ResultKey(req, iface, dialect, as_text, gen->sql, gen->args ? json(*gen->args) : json(nullptr));
      shared.tags = {cache::CacheKey(req.project, cache::kCategoryDataInterface, iface.id),
                     cache::CacheKey(req.project, cache::kCategoryDataGroup, iface.data_group.id)};
      shared.epoch = epoch;
      shared.fresh = req.fresh;
      shared.deadline = req.ctx;
      auto sized = [&]() -> Result<cache::ResultCache::Value> {
        auto v = read();
        // A table's size is only worth working out when it may be kept.
        if (v.ok() && !as_text && shared.ttl.count() > 0)
          v->bytes = cache::JsonBytes(*static_cast<const json*>(v->data.get()));
        return v;
      };
      auto outcome = deps_.results->Get(shared, sized);
      if (shared.ttl.count() > 0)
        out.cache = CacheAnswer{outcome.source == cache::ResultCache::Source::kHit, outcome.age};
      got = std::move(outcome.value);
    } else {
      got = read();
    }
    if (!got.ok()) return got.error();
    if (as_text) {
      out.value.emplace<std::string>(*static_cast<const std::string*>(got->data.get()));
      return Answered(req, std::move(out));
    }
    // The shared table stays as it is: the script gets this caller's copy.
    record = *static_cast<const json*>(got->data.get());
  } else {
    auto r = Guarded(*db, marker, req.ctx, [&] { return db->Exec(statement, args); });
    if (!r.ok()) return Wrap(r.error(), kExec, "执行SQL失败");
    record = ExecRecord(*r);
  }

  if (script.empty()) {
    out.value.emplace<std::string>(Dump(record));
  } else {
    // The result table is moved into the arguments: a braced list would copy it twice per call.
    std::vector<json> script_args;
    script_args.push_back(std::move(record));
    auto r = deps_.scripts ? deps_.scripts->Run(script, script_args, req.ctx)
                           : Result<json>(Error::Plain("no script runner"));
    if (!r.ok()) {
      if (!script::IsHandlerNotFound(r.error())) return Wrap(r.error(), kOutputScript, "后置脚本执行错误");
      out.value.emplace<std::string>(Dump(script_args.front()));
    } else {
      const json& v = *r;
      if (v.is_null()) {
        out.value.emplace<std::string>();
      } else if (v.is_string()) {
        out.value.emplace<std::string>(v.get<std::string>());
      } else if (v.is_binary()) {
        const auto& b = v.get_binary();
        out.value.emplace<std::string>(b.begin(), b.end());
      } else if (v.is_array() || v.is_object()) {
        try {
          out.value.emplace<std::string>(v.dump());
        } catch (const std::exception& e) {
          return Wrap(Error::Plain(e.what()), kOutputJson, "后置脚本输出序列化失败");
        }
      } else if (v.is_number()) {
        out.value.emplace<json>(v);
      } else {
        return Error::New400(kOutputKind, "后置脚本执行输出格式未知");
      }
    }
  }
  return Answered(req, std::move(out));
}

}  // namespace ds::invoke
