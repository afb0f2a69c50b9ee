// The metrics of the modules below the front ends, connected at the top: each module offers a small
// observer hook (or a figure to read) and knows nothing of the registry; these functions turn the
// hooks into series. Labels are kinds and results only, never project ids, keys or statement texts.
// Everything returned is thread-safe and holds the registry it records into.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "cache/result_cache.h"
#include "datasource/connections.h"
#include "invoke/project_limiter.h"
#include "metrics/registry.h"
#include "redis/client.h"
#include "script/script_runner.h"

namespace ds::app {

// ds_metadb_statement_duration_seconds{kind="query"|"exec",result="ok"|"error"}.
std::function<void(const char*, std::chrono::duration<double>, bool)> MetadbStatementObserver(
    std::shared_ptr<metrics::Registry> registry);

// ds_etcd_errors_total{op=...}: failed etcd calls by operation.
std::function<void(std::string_view)> EtcdErrorObserver(std::shared_ptr<metrics::Registry> registry);

// The client with ds_redis_errors_total{kind="transport"|"reply"} counted on every command.
std::shared_ptr<redis::Client> MeteredRedis(std::shared_ptr<redis::Client> inner,
                                            std::shared_ptr<metrics::Registry> registry);

// ds_script_engines_prepared_total and ds_script_prepare_duration_seconds, ds_script_run_duration_seconds
// (by result) through the runner's observers.
void ObserveScripts(script::ScriptRunnerOptions& options, std::shared_ptr<metrics::Registry> registry);

// Gauges read when the metrics are written: ds_script_engines (engines prepared and cached now),
// ds_pool_sources{kind} and ds_pool_client_connections{kind} of the data-source pool.
void AddScriptGauge(metrics::Registry& registry, std::weak_ptr<script::ScriptRunner> runner);
// ds_result_cache_requests_total{result} ("hit", "miss", "collapsed": waited for another caller's
// run), ds_result_cache_evictions_total, and the gauges ds_result_cache_bytes and
// ds_result_cache_entries of the shared query results.
void AddResultCacheMetrics(metrics::Registry& registry, std::weak_ptr<cache::ResultCache> results);
void AddPoolGauges(metrics::Registry& registry, std::weak_ptr<datasource::Connections> pool);

// The per-project slots of invocations and previews, counted without naming a project:
// ds_project_slot_requests_total{kind,result} (result "admitted", "waited", "queue_full", "deadline"),
// ds_project_slot_wait_seconds{kind} (callers that had to wait, admitted or not), and the gauges
// ds_project_slots_running, ds_project_slots_waiting, ds_projects_at_limit (projects holding all their
// slots) and ds_project_longest_queue (waiters of the project with the most).
void ObserveProjectSlots(invoke::ProjectLimiterOptions& options, std::shared_ptr<metrics::Registry> registry);
void AddProjectSlotGauges(metrics::Registry& registry, std::weak_ptr<invoke::ProjectLimiter> limiter);

}  // namespace ds::app
