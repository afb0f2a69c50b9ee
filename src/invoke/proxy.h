// Proxy: the invocation of data interfaces by key. It looks the interface up (through the
// catalogue's cache), dispatches on its group's type, and for a "db" group runs the input script,
// templates the settings with the request data, generates or takes the statement, runs it on the
// group's pooled connection under the statement timeout and the read bounds, runs the output script
// and returns the bytes (or a number); an "http" group goes to the HttpInvoker (HttpInvocation in the
// wiring), which also hands back the upstream status and headers. A successful invocation writes the
// IF_EXEC_LOG entry.
// Thread-safe: invocations run concurrently; the collaborators are shared and thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cache/result_cache.h"
#include "catalog/data_interface_service.h"
#include "common/log.h"
#include "common/result.h"
#include "datasource/conn_pool.h"
#include "datasource/dbdsg.h"
#include "invoke/statement_watchdog.h"
#include "metadb/ctx.h"
#include "metrics/registry.h"
#include "oplog/operation_logger.h"
#include "platform/platform_client.h"
#include "provider/heavy_lane.h"
#include "script/script_runner.h"
#include "sql/translator.h"
#include "tmpl/system_variables.h"

namespace ds::invoke {

// The upstream answer of an "http" interface, relayed to the caller.
struct Upstream {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
};

// How a query interface with a result lifetime was answered: from a kept result (and its age) or not.
struct CacheAnswer {
  bool hit = false;
  std::chrono::seconds age{0};
};

struct InvokeOutput {
  // A JSON value (numbers an output script returned), or raw bytes sent unchanged.
  std::variant<nlohmann::json, std::string> value;
  std::optional<Upstream> upstream;
  std::optional<CacheAnswer> cache;  // only for interfaces that keep results
};

// One invocation's request: who asks, for which project, under which key, with which data.
struct InvokeRequest {
  metadb::Ctx ctx;
  std::string project;
  oplog::OperationTrace trace;
  std::string key;
  nlohmann::json data;
  log::Context log;
  int hops = 0;        // times the invocation has already passed through this service (the hop header)
  bool fresh = false;  // the caller asked for a fresh result (Cache-Control: no-cache)
};

// The invocation of "http" interfaces (HttpInvocation); without one such interfaces answer 501.
class HttpInvoker {
 public:
  virtual ~HttpInvoker() = default;
  virtual Result<InvokeOutput> Invoke(const InvokeRequest& req,
                                      const catalog::DataInterfaceSchema& iface) = 0;
};

struct ProxyOptions {
  // Longest run of one statement; past it the statement is cancelled on the server and the
  // invocation fails. Zero: no limit.
  std::chrono::milliseconds statement_timeout{std::chrono::seconds(30)};
  std::size_t max_rows = 100000;                    // rows one query may return; 0: no bound
  std::size_t max_bytes = std::size_t{64} << 20;    // cell bytes one query may return; 0: no bound
  sql::TranslatorSettings translator;               // TS2Date
  std::shared_ptr<provider::HeavyLane> heavy_lane;  // big readings take turns there (null: they do not)
};

struct ProxyDeps {
  std::shared_ptr<catalog::DataInterfaceService> interfaces;
  std::shared_ptr<datasource::ConnPool> pool;
  std::shared_ptr<datasource::DBDSG> sources;
  std::shared_ptr<script::ScriptRunner> scripts;
  std::shared_ptr<platform::PlatformClient> platform;
  std::shared_ptr<tmpl::SystemVariables> system_variables;
  std::shared_ptr<oplog::OperationLogger> oplog;
  std::shared_ptr<StatementWatchdog> watchdog;
  std::shared_ptr<HttpInvoker> http;           // may be null
  std::shared_ptr<metrics::Registry> metrics;  // may be null: invocations are not counted
  // Identical concurrent queries run once, and interfaces with `setting.cache.ttlSec` keep their
  // results there (may be null: every query runs).
  std::shared_ptr<cache::ResultCache> results;
};

class Proxy {
 public:
  Proxy(ProxyDeps deps, ProxyOptions options);

  Result<InvokeOutput> Invoke(const InvokeRequest& req);

 private:
  // `epoch`: the result cache's epoch from before the interface was looked up.
  Result<InvokeOutput> InvokeDB(const InvokeRequest& req, const catalog::DataInterfaceSchema& iface,
                                std::uint64_t epoch);
  Result<datasource::Connection> LoadConnection(const InvokeRequest& req, const std::string& group_id);
  // Runs `run` under the statement timeout on `db`, cancelling the marked statement when it expires.
  template <typename Fn>
  auto Guarded(sqldb::DB& db, const std::string& marker, const Deadline& request, Fn&& run)
      -> decltype(run());

  ProxyDeps deps_;
  ProxyOptions options_;
  struct Series {
    metrics::CounterSeries* count = nullptr;
    metrics::HistogramSeries* duration = nullptr;
  };
  std::array<std::array<Series, 2>, 2> series_{};  // [db, http][error, ok]; set when metrics are kept
};

}  // namespace ds::invoke
