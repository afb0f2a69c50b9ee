/*
 * Connects the lower modules to series of the metrics registry in two ways. Events are pushed:
 * callbacks add to counters and histograms as things happen. States are pulled: readers handed to
 * the registry fetch a module's current figures. The pushing side resolves the series it expects
 * up front and keeps raw pointers or references to them, so it holds the registry's shared_ptr as
 * well. The pulling side holds only weak pointers, so a reader does not prolong a module's life
 * and has to cope with one that is gone.
 */
#include "app/metrics_hooks.h"

#include <array>
#include <map>
#include <utility>
#include <vector>

#include "etcd/etcd_options.h"
#include "redis/cluster_client.h"

namespace ds::app {
namespace {

using Samples = std::vector<std::pair<metrics::Labels, double>>;

const char* ResultOf(bool ok) {
  return ok ? "ok" : "error";
}

// A histogram per result, resolved once so that recording takes no registry lock.
struct ByResult {
  // Slot 0 is ok and slot 1 is error; Observe picks by the same rule, so the two must change
  // together. Whoever keeps this object must keep the registry too, since the slots are plain
  // pointers.
  ByResult(metrics::Registry& r, const std::string& name, const std::string& help, metrics::Labels labels) {
    for (bool ok : {true, false}) {
      metrics::Labels l = labels;
      l.emplace_back("result", ResultOf(ok));
      series[ok ? 0 : 1] = &r.Histogram(name, help, l);
    }
  }
  void Observe(bool ok, std::chrono::duration<double> took) const {
    series[ok ? 0 : 1]->Observe(took.count());
  }
  std::array<metrics::HistogramSeries*, 2> series{};
};

class MeteredClient final : public redis::Client {
 public:
  // The parameter `registry` is already moved from when the counters are resolved, so they go
  // through registry_, which must stay declared before them: members are initialised in
  // declaration order.
  MeteredClient(std::shared_ptr<redis::Client> inner, std::shared_ptr<metrics::Registry> registry)
      : inner_(std::move(inner)),
        registry_(std::move(registry)),
        transport_(registry_->Counter("ds_redis_errors_total", "Redis commands that failed.",
                                      {{"kind", "transport"}})),
        reply_(registry_->Counter("ds_redis_errors_total", "Redis commands that failed.",
                                  {{"kind", "reply"}})) {}

  Result<redis::Reply> Do(const std::vector<std::string>& argv) override {
    auto r = inner_->Do(argv);
    // A command adds to one counter at most: transport when the call itself failed, reply when it
    // succeeded but carried an error.
    if (!r.ok())
      transport_.Add();
    else if (r.value().IsError())
      reply_.Add();
    return r;
  }
  void Close() override { inner_->Close(); }
  // A single server's readiness is a PING through Do, counted like any command; a cluster asks each
  // of its nodes itself.
  Status CheckReady() override {
    // The qualified call runs the base version on this wrapper; forwarding it to inner_ would
    // leave a single server's PING uncounted.
    if (dynamic_cast<redis::ClusterClient*>(inner_.get()) == nullptr) return redis::Client::CheckReady();
    return inner_->CheckReady();
  }

 private:
  const std::shared_ptr<redis::Client> inner_;
  const std::shared_ptr<metrics::Registry> registry_;  // keeps the series below alive
  metrics::CounterSeries& transport_;
  metrics::CounterSeries& reply_;
};

}  // namespace

std::function<void(const char*, std::chrono::duration<double>, bool)> MetadbStatementObserver(
    std::shared_ptr<metrics::Registry> registry) {
  const std::string name = "ds_metadb_statement_duration_seconds";
  const std::string help = "Time of a metadata database statement.";
  auto query = std::make_shared<const ByResult>(*registry, name, help, metrics::Labels{{"kind", "query"}});
  auto exec = std::make_shared<const ByResult>(*registry, name, help, metrics::Labels{{"kind", "exec"}});
  // Any kind but "exec" counts as a query. `kind` must not be null, since a string_view is built
  // from it.
  return [registry, query, exec](const char* kind, std::chrono::duration<double> took, bool ok) {
    (std::string_view(kind) == "exec" ? *exec : *query).Observe(ok, took);
  };
}

std::function<void(std::string_view)> EtcdErrorObserver(std::shared_ptr<metrics::Registry> registry) {
  // Every operation's series exists from the start at 0, so that a rate or an alert on it works
  // before the first failure.
  auto series = std::make_shared<std::map<std::string_view, metrics::CounterSeries*>>();
  // The map is filled here and only read afterwards, so the observer can search it from several
  // threads without a lock. Its keys are views, not copies of the names.
  for (std::string_view op : etcd::kOperations) {
    (*series)[op] =
        &registry->Counter("ds_etcd_errors_total", "etcd calls that failed.", {{"op", std::string(op)}});
  }
  return [registry, series](std::string_view op) {
    auto it = series->find(op);
    if (it != series->end()) {
      it->second->Add();
    } else {
      // An operation outside kOperations is still counted, at the price of a registry call per
      // failure, and its series is first asked for here.
      registry->Counter("ds_etcd_errors_total", "etcd calls that failed.", {{"op", std::string(op)}}).Add();
    }
  };
}

std::shared_ptr<redis::Client> MeteredRedis(std::shared_ptr<redis::Client> inner,
                                            std::shared_ptr<metrics::Registry> registry) {
  return std::make_shared<MeteredClient>(std::move(inner), std::move(registry));
}

void ObserveScripts(script::ScriptRunnerOptions& options, std::shared_ptr<metrics::Registry> registry) {
  auto prepared = std::make_shared<const ByResult>(*registry, "ds_script_prepare_duration_seconds",
                                                   "Time to prepare a script engine (libraries and script).",
                                                   metrics::Labels{});
  auto runs = std::make_shared<const ByResult>(*registry, "ds_script_run_duration_seconds",
                                               "Time of a script call.", metrics::Labels{});
  std::array<metrics::CounterSeries*, 2> counts{};
  for (bool ok : {true, false}) {
    counts[ok ? 0 : 1] = &registry->Counter("ds_script_engines_prepared_total", "Script engines prepared.",
                                            {{"result", ResultOf(ok)}});
  }
  // A failed preparation of 2 s adds 1 to the error counter and records 2 in the error histogram.
  // The array of pointers is copied into the callback, as the local one ends with this function.
  options.on_prepared = [registry, prepared, counts](std::chrono::duration<double> took, bool ok) {
    counts[ok ? 0 : 1]->Add();
    prepared->Observe(ok, took);
  };
  options.on_run = [registry, runs](std::chrono::duration<double> took, bool ok) { runs->Observe(ok, took); };
}

void AddScriptGauge(metrics::Registry& registry, std::weak_ptr<script::ScriptRunner> runner) {
  registry.Gauge("ds_script_engines", "Script engines prepared and cached.", [runner] {
    // The lock keeps the runner alive during the read; once it is gone the gauge reads 0.
    auto r = runner.lock();
    return Samples{{{}, r ? static_cast<double>(r->CachedEngines()) : 0.0}};
  });
}

void AddResultCacheMetrics(metrics::Registry& registry, std::weak_ptr<cache::ResultCache> results) {
  // Shared by the four metrics below, each holding its own copy. A cache that is gone yields a
  // default ResultCacheStats.
  auto stats = [results] {
    auto r = results.lock();
    return r ? r->Stats() : cache::ResultCacheStats{};
  };
  registry.CounterReader("ds_result_cache_requests_total", "Shared query reads, by how they were answered.",
                         [stats] {
                           // One call serves all three results, so that they come from the same
                           // reading.
                           const auto s = stats();
                           return Samples{{{{"result", "hit"}}, double(s.hits)},
                                          {{{"result", "miss"}}, double(s.misses)},
                                          {{{"result", "collapsed"}}, double(s.collapsed)}};
                         });
  registry.CounterReader("ds_result_cache_evictions_total", "Kept query results pushed out by the bounds.",
                         [stats] {
                           return Samples{{{}, double(stats().evictions)}};
                         });
  registry.Gauge("ds_result_cache_bytes", "Bytes of kept query results.", [stats] {
    return Samples{{{}, double(stats().bytes)}};
  });
  registry.Gauge("ds_result_cache_entries", "Kept query results.", [stats] {
    return Samples{{{}, double(stats().entries)}};
  });
}

void AddPoolGauges(metrics::Registry& registry, std::weak_ptr<datasource::Connections> pool) {
  registry.Gauge("ds_pool_sources", "Data sources with a pooled connection, by kind.", [pool] {
    Samples out;
    // A pool that is gone gives no samples rather than zeros, as the kinds are known only from the
    // pool itself.
    if (auto p = pool.lock()) {
      for (const auto& [kind, f] : p->FiguresByKind()) out.push_back({{{"kind", kind}}, double(f.sources)});
    }
    return out;
  });
  registry.Gauge("ds_pool_client_connections", "Client connections open in the pooled handles, by kind.",
                 [pool] {
                   Samples out;
                   if (auto p = pool.lock()) {
                     for (const auto& [kind, f] : p->FiguresByKind())
                       out.push_back({{{"kind", kind}}, double(f.client_connections)});
                   }
                   return out;
                 });
}

void ObserveProjectSlots(invoke::ProjectLimiterOptions& options,
                         std::shared_ptr<metrics::Registry> registry) {
  using invoke::SlotKind;
  using invoke::SlotOutcome;
  constexpr SlotKind kKinds[] = {SlotKind::kInvoke, SlotKind::kDatasetPreview, SlotKind::kViewPreview,
                                 SlotKind::kTableQuery};
  constexpr SlotOutcome kOutcomes[] = {SlotOutcome::kAdmitted, SlotOutcome::kWaited, SlotOutcome::kQueueFull,
                                       SlotOutcome::kDeadline};
  // Every series resolved now, so that recording takes no registry lock.
  struct Series {
    // Indexed by the enum values themselves, kind first and outcome second, so both enums must
    // stay within 0 to 3. A fifth kind or outcome needs larger arrays and an entry in the lists
    // above; otherwise the callback would index past the end.
    std::array<std::array<metrics::CounterSeries*, 4>, 4> requests{};
    std::array<metrics::HistogramSeries*, 4> waits{};
  };
  auto series = std::make_shared<Series>();
  for (SlotKind k : kKinds) {
    const auto ki = static_cast<size_t>(k);
    for (SlotOutcome o : kOutcomes) {
      series->requests[ki][static_cast<size_t>(o)] = &registry->Counter(
          "ds_project_slot_requests_total", "Requests for a slot of their project, by kind and result.",
          {{"kind", invoke::SlotKindName(k)}, {"result", invoke::SlotOutcomeName(o)}});
    }
    series->waits[ki] = &registry->Histogram("ds_project_slot_wait_seconds",
                                             "Time callers waited for a slot of their project.",
                                             {{"kind", invoke::SlotKindName(k)}});
  }
  options.on_outcome = [registry, series](SlotKind kind, SlotOutcome what,
                                          std::chrono::duration<double> waited) {
    const auto ki = static_cast<size_t>(kind);
    series->requests[ki][static_cast<size_t>(what)]->Add();
    // Only callers that queued have a wait worth recording; zeros from those admitted at once or
    // turned away would pull the histogram down. A kWaited after 0.25 s adds 1 to its counter and
    // records 0.25, while a kQueueFull only adds 1.
    if (what == SlotOutcome::kWaited || what == SlotOutcome::kDeadline)
      series->waits[ki]->Observe(waited.count());
  };
}

void AddProjectSlotGauges(metrics::Registry& registry, std::weak_ptr<invoke::ProjectLimiter> limiter) {
  // The registry is captured by reference because this helper runs only within the function; the
  // inner callback outlives it and so copies the weak pointer and the member pointer. Each gauge
  // calls Read() for itself, so the four figures may stem from slightly different moments.
  auto gauge = [&registry, limiter](const char* name, const char* help,
                                    size_t invoke::ProjectLimiter::Figures::*f) {
    registry.Gauge(name, help, [limiter, f] {
      auto l = limiter.lock();
      return Samples{{{}, l ? static_cast<double>(l->Read().*f) : 0.0}};
    });
  };
  gauge("ds_project_slots_running", "Slots held by invocations and previews, all projects together.",
        &invoke::ProjectLimiter::Figures::running);
  gauge("ds_project_slots_waiting", "Callers waiting for a slot of their project, all projects together.",
        &invoke::ProjectLimiter::Figures::waiting);
  gauge("ds_projects_at_limit", "Projects holding all the slots they may hold.",
        &invoke::ProjectLimiter::Figures::projects_at_limit);
  gauge("ds_project_longest_queue", "Callers waiting for a slot of the project with the most waiting.",
        &invoke::ProjectLimiter::Figures::longest_queue);
}

}  // namespace ds::app
