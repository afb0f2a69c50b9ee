#include "app/application.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "app/adapters.h"
#include "app/etcd_settings.h"
#include "app/memory_return.h"
#include "app/metrics_hooks.h"
#include "app/oauth2_refresh_store.h"
#include "app/secret_keys.h"
#include "app/services.h"
#include "app/signals.h"
#include "app/wiring.h"
#include "catalog/stored_secrets.h"
#include "catalog/unique_names.h"
#include "common/log.h"
#include "config/loader.h"
#include "datasource/builtin_source.h"
#include "redis/cluster_client.h"
#include "registry/service_instance.h"
#include "sql/dialect.h"
#include "sqldb/db.h"

// Set for this file by the build (the commit it was configured from).
#ifndef DS_COMMIT
#define DS_COMMIT "unknown"
#endif

namespace ds::app {
namespace {

log::Options LogOptions(const config::LogConfig& c) {
  log::Options o;
  o.level = c.Level;
  o.format = c.Format;
  o.output = c.Output;
  o.output_file = c.OutputFile;
  o.rotation_size_mb = c.RotationSize;
  o.rotation_count = c.RotationCount;
  o.max_age_days = c.MaxAge;
  o.syslog_project_id = c.Syslog.ProjectId;
  o.service = "data-source";
  return o;
}

metadb::Settings MetadbSettings(const config::DatabaseConfig& d) {
  metadb::Settings s;
  s.db_type = d.DBType;
  s.mysql = {d.MySQL.Host, d.MySQL.Port, d.MySQL.User, d.MySQL.Password, d.MySQL.DBName, d.MySQL.Parameters};
  // An empty SSLMode is passed on as it is: the client's default applies.
  s.postgres = {d.Postgres.Host,     d.Postgres.Port,   d.Postgres.User,
                d.Postgres.Password, d.Postgres.DBName, d.Postgres.SSLMode};
  s.sqlite3.path = d.Sqlite3.Path;
  s.debug = d.Debug;
  s.log_level = d.LogLevel;
  s.max_open_conns = d.MaxOpenConns;
  s.max_idle_conns = d.MaxIdleConns;
  s.max_lifetime_sec = d.MaxLifetime;
  return s;
}

// The folder of SQLite sources as an absolute path (relative settings are read against the working
// directory); made when missing so that an operator finds where files belong.
std::string SqliteSourceFolder(const config::SourcesConfig& c) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder =
      fs::absolute(c.SqliteFolder.empty() ? fs::path("data") / "sources" : fs::path(c.SqliteFolder), ec);
  fs::create_directories(folder, ec);
  if (ec) log::Warn("SQLite数据源目录无法创建: {}: {}", folder.string(), ec.message());
  return folder.lexically_normal().string();
}

platform::PlatformOptions PlatformSettings(const config::APIConfig& a) {
  platform::PlatformOptions o;
  o.etcd_config = a.EtcdConfig;
  o.metadata = a.Metadata;
  o.services = a.Services;
  o.type = a.Type;
  o.project_id = a.ProjectId;
  o.ak = a.AK;
  o.sk = a.SK;
  o.timeout_seconds = a.Timeout;
  o.limit_mib = a.Limit;
  o.debug = a.Debug;
  return o;
}

// The objects of the service in start-up order; each step registers its clean-up. The clean-ups form
// the one shutdown list, run newest first: servers, deregistration, exporter, the BI back end, then
// the clients it uses (messages and operation log, platform, metadata database, etcd, Redis).
Status Wire(const config::Config& cfg, std::shared_ptr<const secrets::KeyRing> keys, Wiring& w,
            Injector& in) {
  const auto& app = cfg.App;
  // Made first so that every client below reports into it; null when App.Metrics is off (nothing is
  // counted and no hook is installed).
  if (app.Metrics) {
    in.metrics = std::make_shared<metrics::Registry>();
    metrics::AddProcessGauges(*in.metrics);
    in.metrics->Gauge("ds_build_info", "The service's version and the commit it was built from (always 1).",
                      [] {
                        return std::vector<std::pair<metrics::Labels, double>>{
                            {{{"version", config::kVersion}, {"commit", DS_COMMIT}}, 1}};
                      });
  }
  DS_RETURN_IF_ERROR(w.Step("redis", [&]() -> Status {
    redis::ClientOptions o;
    o.type = app.Redis.Type;
    o.addrs = app.Redis.Addrs;
    o.password = app.Redis.Password;
    o.pool_size = app.Redis.PoolSize;
    DS_ASSIGN_OR_RETURN(auto c, redis::Connect(o));
    in.redis = std::move(c);
    if (in.metrics) in.redis = MeteredRedis(in.redis, in.metrics);
    w.OnCleanUp("redis", [r = in.redis] { r->Close(); });
    return Ok();
  }));
  auth::TokenSettings ts{app.JWTAuth.SigningMethod, app.JWTAuth.SigningKey, app.JWTAuth.Expired,
                         app.JWTAuth.RedisPrefix};
  std::optional<redis::PipeSettings> direct;
  if (!redis::IsClusterType(app.Redis.Type) && !app.Redis.Addrs.empty()) {
    direct.emplace();
    direct->addr = app.Redis.Addrs.front();
    direct->password = app.Redis.Password;
  }
  in.auth =
      std::make_shared<auth::TokenService>(ts, std::make_shared<RedisRevocationStore>(in.redis, direct));
  DS_RETURN_IF_ERROR(w.Step("etcd", [&]() -> Status {
    if (app.Etcd.Endpoints.empty()) return Error::Plain("创建etcd客户端错误:no etcd endpoints configured");
    etcd::EtcdOptions eo = ToEtcdOptions(app.Etcd);
    if (in.metrics) eo.on_error = EtcdErrorObserver(in.metrics);
    auto c = etcd::Client::Connect(eo);
    if (!c.ok()) return Errorf(c.error(), "创建etcd客户端错误:{}", c.error());
    in.client = *c;
    w.OnCleanUp("etcd", [c = in.client] { c->Close(); });
    return Ok();
  }));
  in.cache = cache::NewModelCache(cfg.CacheSec);
  {
    // Kept query results go with the records they were read through, on this instance's drops and on
    // the other instances' (through the cache sync); none are kept while the model cache is bypassed.
    cache::ResultCacheOptions ro;
    ro.max_bytes = static_cast<std::size_t>(std::max(0, app.ResultCache.MaxMB)) << 20;
    ro.max_entries = static_cast<std::size_t>(std::max(0, app.ResultCache.MaxEntries));
    ro.collapse = app.ResultCache.Collapse;
    ro.may_keep = [models = std::weak_ptr<cache::LocalCache>(in.cache)] {
      auto m = models.lock();
      return m && !m->bypassed();
    };
    in.results = std::make_shared<cache::ResultCache>(std::move(ro));
    in.cache->SetDropObserver(
        [results = std::weak_ptr<cache::ResultCache>(in.results)](const std::string* key) {
          auto r = results.lock();
          if (!r) return;
          if (!key) return r->Flush();
          for (const auto& tag : cache::ResultTagsDroppedWith(*key)) r->Drop(tag);
        });
    if (in.metrics) AddResultCacheMetrics(*in.metrics, in.results);
  }
  in.instance_id = registry::NewUuid();
  {
    CacheSyncOptions so;
    so.channel = "ds-model-cache:" + app.ServerName;
    so.instance_id = in.instance_id;
    so.addrs = app.Redis.Addrs;
    so.password = app.Redis.Password;
    in.cache_sync = std::make_shared<CacheSync>(std::move(so), in.cache, in.redis, in.metrics);
  }
  // Large answers leave freed memory in the allocator's arenas: it goes back to the system within a
  // few seconds once 32 MB or more are held free (see memory_return.h).
  auto memory_return = std::make_shared<MemoryReturn>(std::chrono::seconds(2), std::size_t{32} << 20);
  w.OnCleanUp("memory-return", [memory_return] { memory_return->Stop(); });
  // One timer thread sweeps the idle connections and interrupts the ended statements of every
  // database handle: the metadata database's and each data source's.
  auto db_timer = std::make_shared<Timer>();
  metadb::Settings meta = MetadbSettings(app.Database);
  meta.timer = db_timer;
  if (in.metrics) meta.on_statement = MetadbStatementObserver(in.metrics);
  DS_RETURN_IF_ERROR(w.Step("metadb", [&]() -> Status {
    metadb::Dialect dialect;
    if (!metadb::ParseDialect(meta.db_type, &dialect)) return Error::Plain("未知数据库类型");
    DS_ASSIGN_OR_RETURN(in.metadb, metadb::Client::Open(meta));
    w.OnCleanUp("metadb", [m = in.metadb] { m->Close(); });
    return Ok();
  }));
  // Names and keys are kept unique by the database; tables that predate their keys get them now.
  DS_RETURN_IF_ERROR(w.Step("unique-names", [&]() -> Status {
    return catalog::EnsureUniqueNames(*in.metadb, metadb::Ctx::WithTimeout(std::chrono::seconds(120)));
  }));
  // Stored secrets: every sealed value's key must be configured (a group whose password cannot be opened
  // is not served half-broken), and clear ones are sealed now, so an upgrade needs no step of its own.
  DS_RETURN_IF_ERROR(w.Step("stored-secrets", [&]() -> Status {
    DS_ASSIGN_OR_RETURN(
        auto report,
        catalog::SweepStoredSecrets(*in.metadb, *keys, metadb::Ctx::WithTimeout(std::chrono::seconds(300)),
                                    catalog::SweepMode::kStartUp));
    if (!keys->enabled()) {
      log::Warn(
          "未配置存储密钥的加密密钥(App.Secrets.Key、DS_SECRETS_KEY 或 App.Secrets.KeyFile): "
          "数据分组和数据接口的密码、令牌等密钥以明文存储在元数据库中(现有{}个)",
          report.clear);
    } else {
      log::Info(
          "存储的密钥已加密: 当前密钥[{}], 项目{}个, 本次加密{}个(改写记录{}条), 已用当前密钥{}个, "
          "用旧密钥{}个(待轮换)",
          keys->current_id(), report.projects, report.sealed, report.records, report.current,
          report.resealed_pending);
    }
    return Ok();
  }));
  in.platform = std::make_shared<platform::GrpcPlatformClient>(in.client, PlatformSettings(app.API));
  w.OnCleanUp("platform", [p = in.platform] { p->Close(); });
  sqldb::Options source_options;
  source_options.timer = db_timer;
  source_options.sqlite_folder = SqliteSourceFolder(app.Sources);
  in.pool = std::make_shared<datasource::Connections>(source_options);
  if (in.metrics) AddPoolGauges(*in.metrics, in.pool);
  in.background = std::make_shared<WorkQueue>(WorkQueueOptions{"background", 2, 1000});
  // Runs before the metadata database closes (clean-ups run in reverse order).
  w.OnCleanUp("background", [b = in.background] { b->Stop(std::chrono::seconds(5)); });
  in.sources = std::make_shared<datasource::DBDSG>(in.metadb, in.background, keys);
  DS_RETURN_IF_ERROR(w.Step("messages", [&]() -> Status {
    if (app.LocaleDir.empty()) return Error::Plain("国际化目录为空");
    platform::SettingI18nOptions so;
    so.single_project_language = app.SingleProjectLanguage;
    auto languages = std::make_shared<const platform::SettingI18n>(in.platform, so);
    DS_ASSIGN_OR_RETURN(in.messages, i18n::StartMessages(app.LocaleDir, languages));
    in.oplog = std::make_shared<oplog::OperationLogger>(in.platform, in.messages.i18n);
    w.OnCleanUp("messages", [r = in.messages.refresher, l = in.oplog] {
      r->Stop();
      l->Stop();
    });
    return Ok();
  }));
  DS_RETURN_IF_ERROR(w.Step("bibe", [&]() -> Status {
    datasource::BiBeSourcesDeps deps{in.platform, in.pool, in.sources, cfg.SQLDebug};
    DS_ASSIGN_OR_RETURN(auto be, datasource::BiBeSources::Init(deps, datasource::BuiltinSource(meta)));
    in.bibe = std::move(be);
    in.cache_sync->SetSourceReloader([be = in.bibe](const std::string& project, const std::string& id) {
      be->ReloadConnection(metadb::Ctx::WithTimeout(std::chrono::seconds(30)), project, id);
    });
    // Its loading starts once the servers run (Run); it stops here in the list, before its clients.
    w.OnCleanUp("bibe", [&in] {
      if (in.stop_bibe) std::exchange(in.stop_bibe, nullptr)();
    });
    // Stopped before the pool it rebuilds connections in (clean-ups run last registered first).
    w.OnCleanUp("cache-sync", [s = in.cache_sync] { s->Stop(); });
    return Ok();
  }));
  in.datasets = std::make_shared<bi::DASTG>(in.metadb, in.cache);
  in.dataset_fields = std::make_shared<bi::DASTFG>(in.metadb, in.cache);
  in.dataset_relations = std::make_shared<bi::DSRLG>(in.metadb);
  // Big readings of invocations, previews and views go round robin through half the cores.
  in.heavy_lane = std::make_shared<provider::HeavyLane>(provider::HeavyLaneOptions{
      .turns = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2)});
  {
    bi::BiBeDeps deps;
    deps.sources = in.bibe;
    datasource::BuiltinScopeOptions scope;
    scope.raw_sql = app.Sources.BuiltinRawSQL;
    scope.database = meta;
    scope.client = source_options;
    deps.builtin = std::make_shared<datasource::BuiltinScope>(std::move(scope));
    w.OnCleanUp("builtin-scope", [b = deps.builtin] { b->Close(); });
    deps.platform = in.platform;
    deps.datasets = in.datasets;
    deps.fields = in.dataset_fields;
    deps.relations = in.dataset_relations;
    deps.oplog = in.oplog;
    deps.translator.ts2date = cfg.TS2Date;
    deps.background = in.background;
    deps.preview_max_rows = static_cast<std::size_t>(std::max(0, app.Preview.MaxRows));  // 0: the default
    deps.results = in.results;
    deps.preview_lifetime = std::chrono::seconds(std::clamp(app.Preview.CacheSec, 0, 24 * 3600));
    deps.table_query_max_rows = static_cast<std::size_t>(std::max(0, app.TableQuery.MaxRows));
    // Previews, views and table-style queries read under the same bounds as invocations.
    deps.read_limits.max_rows = static_cast<std::size_t>(std::max(0, app.Invoke.MaxRows));
    deps.read_limits.max_bytes = static_cast<std::size_t>(std::max(0, app.Invoke.MaxBytesMB)) << 20;
    deps.read_limits.lane = in.heavy_lane;
    in.bi = std::make_shared<bi::BiBe>(std::move(deps));
  }
  in.views = std::make_shared<view::DASTVG>(in.metadb, in.cache);
  in.bi_views = std::make_shared<view::BiBeViews>(view::BiBeViewsDeps{in.bi, in.bibe, in.views, in.oplog});
  in.view_preview = [views = in.bi_views](const Deadline& deadline, const std::string& project,
                                          const std::string& dataset_id, const sql::QueryParam& param) {
    return views->ViewPublic(deadline, dataset_id, project, param);
  };
  in.tokens = std::make_shared<catalog::TokenCache>();
  in.groups = std::make_shared<catalog::DataGroupService>(
      in.metadb, in.cache,
      std::make_shared<DataSourceLifecycle>(
          in.bibe, [sync = in.cache_sync](const std::string& project,
                                          const std::string& id) { sync->SourceChanged(project, id); }),
      in.tokens, in.oplog, keys);
  in.interfaces = std::make_shared<catalog::DataInterfaceService>(in.metadb, in.cache, in.groups, in.tokens,
                                                                  in.oplog, keys);
  // The script runner uses the platform client and Redis (system variables of script expressions):
  // registered after them, its clean-up runs before theirs.
  script::ScriptRunnerOptions so;
  so.packages_dir = app.Script.PackagesDir;
  so.run_timeout = std::chrono::seconds(app.Script.TimeoutSec > 0 ? app.Script.TimeoutSec : 10);
  so.heap_limit_bytes = std::size_t(app.Script.HeapMB > 0 ? app.Script.HeapMB : 64) << 20;
  so.memory_limit_bytes = std::size_t(app.Script.MemoryMB > 0 ? app.Script.MemoryMB : 256) << 20;
  so.max_engines = static_cast<std::size_t>(app.Script.MaxEngines > 0 ? app.Script.MaxEngines : 32);
  // Scripts run in runner processes of this same binary, so that a script's memory, a crash or an
  // endless loop costs only its own call. One per core, at least two (a long script does not hold up
  // all others) and at most four (each keeps its own engines).
  so.runner_command = {"/proc/self/exe", script::kRunnerFlag};
  so.runner_processes = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  if (in.metrics) ObserveScripts(so, in.metrics);
  if (auto runner = script::ScriptRunner::Create(so); runner.ok()) {
    in.scripts = std::shared_ptr<script::ScriptRunner>(std::move(runner).value());
    if (in.metrics) AddScriptGauge(*in.metrics, in.scripts);
    w.OnCleanUp("script", [s = in.scripts] { s->Stop(); });
  } else {
    // The service still serves everything but scripts; interfaces with scripts fail with a clear error.
    log::Error("脚本运行器初始化失败: {}", runner.error());
  }
  in.shared_cache = std::make_shared<RedisSharedCache>(in.redis);
  in.system_variables = std::make_shared<tmpl::SystemVariables>(in.platform.get(), in.shared_cache.get());
  in.watchdog = std::make_shared<invoke::StatementWatchdog>();
  w.OnCleanUp("statement-watchdog", [d = in.watchdog] { d->Stop(); });
  invoke::ProxyOptions po;
  po.statement_timeout = std::chrono::seconds(std::max(0, app.Invoke.StatementTimeoutSec));
  po.max_rows = static_cast<std::size_t>(std::max(0, app.Invoke.MaxRows));
  po.max_bytes = static_cast<std::size_t>(std::max(0, app.Invoke.MaxBytesMB)) << 20;
  po.translator.ts2date = cfg.TS2Date;
  po.heavy_lane = in.heavy_lane;
  invoke::HttpClientOptions ho;
  ho.max_body_bytes = static_cast<std::size_t>(std::max(0, app.Invoke.HttpMaxBodyMB)) << 20;
  ho.max_redirects = std::max(0, app.Invoke.HttpMaxRedirects);
  ho.user_agent = std::string("data-service/") + config::kVersion;
  {
    std::vector<egress::Listener> own{{app.Server.HTTP.Host, app.Server.HTTP.Port},
                                      {app.Server.GRPC.Host, app.Server.GRPC.Port}};
    auto policy = egress::EgressPolicy::Make(app.Invoke.Egress.Allow, app.Invoke.Egress.Deny, own);
    if (!policy.ok()) return policy.error();
    ho.egress = std::make_shared<const egress::EgressPolicy>(std::move(policy).value());
  }
  auto http_client = std::make_shared<invoke::HttpClient>(ho);
  // OAuth2 token requests leave through the same client (egress policy, bounds) as the calls they serve.
  invoke::OAuth2Options oauth2_options;
  oauth2_options.client = http_client;
  oauth2_options.store = std::make_shared<CatalogRefreshTokenStore>(in.groups, in.interfaces);
  oauth2_options.refresh_margin =
      std::chrono::seconds(app.Invoke.OAuth2RefreshMarginSec > 0 ? app.Invoke.OAuth2RefreshMarginSec : 60);
  auto oauth2 = std::make_shared<invoke::OAuth2Tokens>(std::move(oauth2_options));
  in.http_invoker = std::make_shared<invoke::HttpInvocation>(invoke::HttpInvocationDeps{
      in.scripts, in.platform, in.system_variables, in.tokens, http_client, app.Invoke.MaxHops, oauth2});
  in.proxy = std::make_shared<invoke::Proxy>(
      invoke::ProxyDeps{in.interfaces, in.pool, in.sources, in.scripts, in.platform, in.system_variables,
                        in.oplog, in.watchdog, in.http_invoker, in.metrics, in.results},
      po);
  {
    // Fair sharing: one project's invocations and previews take at most a quarter of the request
    // workers by default, and a waiting caller holds a worker too, so the waiters of all projects
    // together may hold at most half of them: the rest stay free for the other projects.
    const int workers = http::ServerOptions{}.workers;
    invoke::ProjectLimiterOptions lo;
    lo.max_running = app.Invoke.MaxConcurrentPerProject > 0 ? app.Invoke.MaxConcurrentPerProject
                                                            : std::max(1, workers / 4);
    lo.max_queued = app.Invoke.MaxQueuedPerProject > 0 ? app.Invoke.MaxQueuedPerProject : 4 * lo.max_running;
    lo.max_waiting_total = static_cast<size_t>(std::max(1, workers / 2));
    log::Info("项目并发: 每个项目同时运行 {} 个调用与预览, 排队 {} 个, 各项目排队合计至多 {} 个",
              lo.max_running, lo.max_queued, lo.max_waiting_total);
    if (in.metrics) ObserveProjectSlots(lo, in.metrics);
    in.project_limiter = std::make_shared<invoke::ProjectLimiter>(std::move(lo));
    if (in.metrics) AddProjectSlotGauges(*in.metrics, in.project_limiter);
  }
  in.handlers.limiter = in.project_limiter;
  in.handlers.invoke = std::make_shared<api::InvokeHandler>(in.proxy);
  in.handlers.group = std::make_shared<api::GroupHandler>(in.groups, oauth2);
  in.handlers.interface = std::make_shared<api::InterfaceHandler>(in.interfaces);
  in.handlers.dataset = std::make_shared<api::DatasetHandler>(in.bi);
  in.handlers.view = std::make_shared<api::ViewHandler>(in.bi_views);
  return Ok();
}

// Servers, tracing and registration. Their clean-ups are registered so that they run as: gRPC server,
// HTTP server, rate limiter, deregistration, exporter.
Status Serve(const config::Config& cfg, Wiring& w, Injector& in, const std::string& version) {
  const auto& app = cfg.App;
  if (app.ServerName.empty()) return Error::Plain("服务名为空");
  http::EngineDeps deps;
  deps.tokens = in.auth;
  deps.messages = std::make_shared<I18nMessages>(in.messages.messages);
  if (app.Trace.Enable) {
    trace::StdoutExporterOptions eo;
    eo.service_name = app.ServerName;
    eo.service_version = version;  // one version everywhere: log, registry, build info, API page, spans
    in.exporter = std::make_shared<trace::StdoutExporter>(eo);
    w.OnCleanUp("exporter", [e = in.exporter] { trace::ShutdownExporter(*e); });
  }
  deps.tracer = std::make_shared<trace::Tracer>(in.exporter);

  registry::RegistryOptions reg;
  reg.server_name = app.ServerName;
  reg.version = version;
  reg.instance_id = in.instance_id;
  reg.metadata = app.Server.Metadata;
  for (const auto& e : app.Endpoints) reg.extra_endpoints.push_back({e.Metadata, e.Host});
  in.registry = std::make_unique<registry::Registry>(in.client, reg);
  deps.metrics = in.metrics;
  deps.readiness = [&in] {
    std::vector<std::string> failing;
    if (!in.metadb->Ping(Deadline::WithTimeout(std::chrono::seconds(2))).ok())
      failing.push_back("metadata database");
    if (auto st = in.redis->CheckReady(); !st.ok()) {
      log::Warn("就绪检查: {}", st.error().Text());
      failing.push_back("redis");
    }
    if (!in.registry->Healthy()) failing.push_back("etcd registration");  // false before Register
    return failing;
  };
  w.OnCleanUp("deregistration", [&in] {
    if (!in.registered) return;
    in.registered = false;
    if (auto st = in.registry->Deregister(); !st.ok()) log::Error("停止server服务失败:{}", st.error());
  });

  if (app.RateLimiter.Enable && redis::IsClusterType(app.Redis.Type)) {
    // In a cluster each project's counter lives on the master of its slot, found through the slot
    // map, so a failover moves it with the slot; a cluster has database 0 only.
    if (app.RateLimiter.RedisDB != 0)
      log::Warn("RateLimiter.RedisDB 在 Redis Cluster 中不起作用: 计数在 0 号库");
    redis::ClientOptions co;
    co.type = app.Redis.Type;
    co.addrs = app.Redis.Addrs;
    co.password = app.Redis.Password;
    co.pool_size = app.Redis.PoolSize;
    redis::PipeSettings pipe;
    pipe.password = app.Redis.Password;
    in.limiter = std::make_shared<redis::GcraLimiter>(std::make_shared<redis::ClusterClient>(co), pipe);
  } else if (app.RateLimiter.Enable) {
    redis::RingOptions ro;
    ro.addrs = app.Redis.Addrs;
    ro.password = app.Redis.Password;
    ro.db = app.RateLimiter.RedisDB;
    in.limiter = std::make_shared<redis::GcraLimiter>(std::make_shared<redis::Ring>(ro));
  }
  if (in.limiter) {
    deps.limiter = std::make_shared<GcraRateLimiter>(in.limiter);
    w.OnCleanUp("limiter", [l = in.limiter] { l->Close(); });
  }

  http::ServerOptions so;
  so.host = app.Server.HTTP.Host;
  so.port = app.Server.HTTP.Port;
  so.timeout_sec = app.Server.HTTP.Timeout;
  if (app.Server.HTTP.MaxConnections > 0)
    so.max_connections = static_cast<size_t>(app.Server.HTTP.MaxConnections);
  so.stop_grace = ShutdownGrace(app.Server);
  http::EngineOptions eo;
  eo.swagger = app.Swagger;
  if (app.Swagger) eo.swagger_ui_dir = http::FindSwaggerUiDir(app.Script.PackagesDir);
  eo.metrics = app.Metrics;
  eo.access_log = app.Log.Access;
  eo.description = api::Description();
  eo.description.version = config::kVersion;
  eo.cors.enable = app.CORS.Enable;
  eo.cors.allow_origins = app.CORS.AllowOrigins;
  eo.cors.allow_methods = app.CORS.AllowMethods;
  eo.cors.allow_headers = app.CORS.AllowHeaders;
  eo.cors.allow_credentials = app.CORS.AllowCredentials;
  eo.cors.max_age_sec = app.CORS.MaxAge;
  eo.gzip.enable = app.GZIP.Enable;
  eo.gzip.excluded_extensions = app.GZIP.ExcludedExtentions;
  eo.gzip.excluded_paths = app.GZIP.ExcludedPaths;
  eo.rate_count = app.RateLimiter.Count;
  eo.root_user = app.Root.UserName;
  in.http = std::make_unique<http::HttpService>(
      so, eo, deps, [&](http::Router& r) { api::RegisterRoutes(r, in.handlers, cfg.MigratePW); });
  w.OnCleanUp("http", [&in, grace = ShutdownGrace(app.Server)] {
    // Invocation statements run without the request's deadline, out of reach of the cancellation the
    // server gives requests still running when its grace is over: the statement watchdog cancels
    // them on their database servers at the same moment, so the drain ends.
    Alarm cancel(grace, [w = in.watchdog] { w->FireAll(); });
    in.http->Stop();
  });
  auto port = in.http->Start();
  if (!port.ok()) return port.error();

  rpc::FrameDeps fd{in.auth, deps.tracer, deps.limiter, in.messages.messages};
  auto frame = std::make_shared<const rpc::Frame>(
      std::move(fd), rpc::FrameOptions{app.Server.GRPC.Timeout, app.Root.UserName, app.RateLimiter.Count});
  auto router = std::make_shared<rpc::GrpcRouter>(
      frame,
      rpc::Providers{std::make_shared<rpc::ProxyProvider>(in.proxy), rpc::NewDataGroupProvider(in.groups),
                     rpc::NewDataInterfaceProvider(in.interfaces),
                     std::make_shared<rpc::DatasetViewProvider>(in.view_preview), in.project_limiter},
      in.metrics);
  in.grpc = std::make_unique<rpc::GrpcServer>(
      rpc::GrpcServerOptions{app.Server.GRPC.Host, app.Server.GRPC.Port, app.Server.GRPC.Limit,
                             app.Server.GRPC.Workers},
      router);
  // Registered after the HTTP server's: stops first.
  // The gRPC server stops before the HTTP one, which accepts new connections meanwhile: its calls get
  // at most a few seconds of the grace.
  w.OnCleanUp("grpc",
              [&in, grace = std::min<std::chrono::seconds>(
                        ShutdownGrace(app.Server), std::chrono::seconds(5))] { in.grpc->Stop(grace); });
  auto grpc_port = in.grpc->Start();
  if (!grpc_port.ok()) return grpc_port.error();

  auto unbracket = [](std::string h) {
    if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
  };
  DS_RETURN_IF_ERROR(in.registry->Register({{"http", unbracket(app.Server.HTTP.Host), *port},
                                            {"grpc", unbracket(app.Server.GRPC.Host), *grpc_port}}));
  in.registered = true;
  return Ok();
}

// The configuration from the file, the environment and etcd, as every mode of the binary reads it.
Result<config::Config> LoadConfig(const config::Options& options, char** envp) {
  config::LoadInput li;
  li.file = options.ConfigFile;
  li.envp = envp;
  li.remote = EtcdRemoteFetch();
  return config::Load(li);
}

}  // namespace

std::chrono::seconds ShutdownGrace(const config::ServerConfig& server) {
  return std::chrono::seconds(server.ShutdownTimeout > 0 ? server.ShutdownTimeout : 30);
}

int Run(const config::Options& options, char** envp) {
  auto loaded = LoadConfig(options, envp);
  if (!loaded.ok()) {
    std::cerr << loaded.error().Text() << std::endl;
    return 1;
  }
  config::Config cfg = std::move(loaded).value();
  if (auto st = config::Validate(cfg); !st.ok()) {
    std::cerr << st.error().Text() << std::endl;
    return 1;
  }
  if (cfg.App.PrintConfig) std::cout << config::PrintableJson(cfg) << std::endl;

  std::string log_error;
  if (!log::Setup(LogOptions(cfg.App.Log), &log_error)) {
    std::cerr << "日志初始化错误:" << log_error << std::endl;
    return 1;
  }
  log::Info("服务启动，运行模式：{}，版本号：{}，进程号：{}", cfg.App.RunMode, options.Version, getpid());

  // A start-up failure ends the process with status 1, so that supervisors see it failed.
  // Before anything connects: a malformed key stops start-up at once.
  auto keys = LoadKeyRing(cfg.App.Secrets, envp);
  if (!keys.ok()) {
    log::Error("{}", keys.error());
    log::Flush();
    return 1;
  }
  // The injector outlives the wiring: clean-ups reach the objects through it.
  Injector in;
  Wiring wiring;
  if (auto st = Wire(cfg, std::make_shared<const secrets::KeyRing>(std::move(keys).value()), wiring, in);
      !st.ok()) {
    log::Error("{}", st.error());
    log::Flush();
    return 1;
  }
  if (auto st = Serve(cfg, wiring, in, options.Version); !st.ok()) {
    log::Error("启动server服务失败: {}", st.error());
    wiring.RunCleanUps();
    log::Flush();
    return 1;
  }
  in.stop_bibe = in.bibe->Start();

  WaitForTerminatingSignal();

  // The servers drain for at most the grace; the clean-ups after them (deregistration, the pools,
  // the clients) get a fixed allowance. Past both the process ends anyway, so a neighbour that hangs
  // cannot keep a stopping service (and its supervisor) waiting without end.
  const auto bound = ShutdownGrace(cfg.App.Server) + kCleanUpAllowance;
  Alarm watchdog(bound, [bound] { ForceExit(bound); });
  wiring.RunCleanUps();
  watchdog.Disarm();
  log::Info("服务退出");
  log::Flush();
  // A second between the last line and the exit, as the platform's other services keep: whatever
  // follows the output (a supervisor, a log shipper) has read "服务退出" before the process is gone.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}

int RotateSecrets(const config::Options& options, char** envp) {
  auto loaded = LoadConfig(options, envp);
  if (!loaded.ok()) {
    std::cerr << loaded.error().Text() << std::endl;
    return 1;
  }
  const config::Config cfg = std::move(loaded).value();
  std::string log_error;
  if (!log::Setup(LogOptions(cfg.App.Log), &log_error)) {
    std::cerr << "日志初始化错误:" << log_error << std::endl;
    return 1;
  }
  auto fail = [](const std::string& text) {
    log::Error("{}", text);
    log::Flush();
    std::cerr << "secrets rotate: " << text << std::endl;
    return 1;
  };
  auto keys = LoadKeyRing(cfg.App.Secrets, envp);
  if (!keys.ok()) return fail(keys.error().Text());
  if (!keys->enabled()) {
    return fail(
        "no current key: set App.Secrets.Key, DS_SECRETS_KEY or App.Secrets.KeyFile (earlier keys in "
        "App.Secrets.OldKeys)");
  }
  metadb::Dialect dialect;
  if (!metadb::ParseDialect(cfg.App.Database.DBType, &dialect)) return fail("未知数据库类型");
  auto db = metadb::Client::Open(MetadbSettings(cfg.App.Database));
  if (!db.ok()) return fail(db.error().Text());
  // Every project is read and rewritten in one transaction of its own; instances keep serving (they
  // hold the earlier keys as OldKeys), and a second run finds nothing left to do.
  auto report = catalog::SweepStoredSecrets(**db, *keys, metadb::Ctx::WithTimeout(std::chrono::minutes(30)),
                                            catalog::SweepMode::kRotate);
  (*db)->Close();
  if (!report.ok()) return fail(report.error().Text());
  const std::string summary = fmt::format(
      "secrets rotate: key {}: {} projects, {} records rewritten, {} values re-encrypted, {} encrypted "
      "(were clear), {} already under the key, {} records changed meanwhile (run again), {} unreadable",
      keys->current_id(), report->projects, report->records, report->resealed, report->sealed,
      report->current, report->changed_meanwhile, report->unreadable.size());
  log::Info("{}", summary);
  log::Flush();
  std::cout << summary << std::endl;
  for (const auto& where : report->unreadable) std::cout << "unreadable: " << where << std::endl;
  return report->unreadable.empty() ? 0 : 1;
}

}  // namespace ds::app
