// Everything the wiring builds, held for the life of the process (the `Injector`).
#pragma once

#include <functional>
#include <memory>

#include "api/dataset_handler.h"
#include "api/group_handler.h"
#include "api/interface_handler.h"
#include "api/invoke_handler.h"
#include "api/routes.h"
#include "api/view_handler.h"
#include "app/cache_sync.h"
#include "auth/token_service.h"
#include "bi/bibe.h"
#include "bi/stores.h"
#include "cache/local_cache.h"
#include "cache/result_cache.h"
#include "catalog/data_group_service.h"
#include "catalog/data_interface_service.h"
#include "catalog/token_cache.h"
#include "common/work_queue.h"
#include "datasource/bibe_sources.h"
#include "datasource/connections.h"
#include "etcd/client.h"
#include "http/engine.h"
#include "i18n/messages_setup.h"
#include "invoke/http_invocation.h"
#include "invoke/project_limiter.h"
#include "invoke/proxy.h"
#include "invoke/statement_watchdog.h"
#include "metadb/client.h"
#include "metrics/registry.h"
#include "oplog/operation_logger.h"
#include "platform/grpc_platform_client.h"
#include "platform/setting_i18n.h"
#include "redis/client.h"
#include "redis/gcra_limiter.h"
#include "registry/registry.h"
#include "rpc/server.h"
#include "script/script_runner.h"
#include "tmpl/system_variables.h"
#include "trace/stdout_exporter.h"

namespace ds::app {

struct Injector {
  std::shared_ptr<redis::Client> redis;
  std::shared_ptr<auth::TokenService> auth;
  std::shared_ptr<etcd::Client> client;
  std::shared_ptr<cache::LocalCache> cache;
  std::shared_ptr<cache::ResultCache> results;  // query results shared and kept
  std::shared_ptr<CacheSync> cache_sync;        // the cache's drops shared with the other instances
  std::string instance_id;                      // in the registry and on the cache's messages
  std::shared_ptr<metadb::Client> metadb;
  std::shared_ptr<platform::GrpcPlatformClient> platform;
  std::shared_ptr<datasource::Connections> pool;
  std::shared_ptr<WorkQueue> background;  // fire-and-forget chores of the stores (bounded)
  std::shared_ptr<datasource::DBDSG> sources;
  i18n::MessagesSetup messages;
  std::shared_ptr<oplog::OperationLogger> oplog;
  std::shared_ptr<datasource::BiBeSources> bibe;
  std::shared_ptr<bi::DASTG> datasets;
  std::shared_ptr<bi::DASTFG> dataset_fields;
  std::shared_ptr<bi::DSRLG> dataset_relations;
  std::shared_ptr<provider::HeavyLane> heavy_lane;  // where big readings take turns
  std::shared_ptr<bi::BiBe> bi;                     // the dataset operations of the BI back end
  std::shared_ptr<view::DASTVG> views;
  std::shared_ptr<view::BiBeViews> bi_views;  // the view operations of the BI back end
  std::shared_ptr<catalog::TokenCache> tokens;
  std::shared_ptr<catalog::DataGroupService> groups;
  std::shared_ptr<catalog::DataInterfaceService> interfaces;
  std::shared_ptr<script::ScriptRunner> scripts;  // null when the script libraries could not be read
  std::shared_ptr<tmpl::SharedCache> shared_cache;
  std::shared_ptr<tmpl::SystemVariables> system_variables;
  std::shared_ptr<invoke::StatementWatchdog> watchdog;
  std::shared_ptr<invoke::HttpInvocation> http_invoker;
  std::shared_ptr<invoke::Proxy> proxy;
  // The slots of each project that invocations, previews and table queries run in (HTTP and gRPC).
  std::shared_ptr<invoke::ProjectLimiter> project_limiter;
  api::ApiHandlers handlers;
  // The live view preview of the gRPC DatasetViewService (the view back end's common preview core).
  rpc::ViewLivePreview view_preview;

  // Servers and registration.
  std::shared_ptr<redis::GcraLimiter> limiter;
  std::shared_ptr<trace::StdoutExporter> exporter;
  std::unique_ptr<http::HttpService> http;
  std::unique_ptr<rpc::GrpcServer> grpc;
  std::unique_ptr<registry::Registry> registry;
  std::shared_ptr<metrics::Registry> metrics;
  bool registered = false;          // the main entry was written (deregistered at shutdown)
  std::function<void()> stop_bibe;  // set once the BI back end's loading started
};

}  // namespace ds::app
