// FindMany of 1000 rows, a read by id, and a cached read by id through the model cache, on SQLite,
// the local PostgreSQL and the local MariaDB. Databases that do not answer are skipped.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>

#include "cache/local_cache.h"
#include "dataset/tables.h"
#include "metadb/client.h"
#include "support/test_env.h"

namespace {

using namespace ds;
using namespace ds::metadb;

// One database under test. The benchmark lambdas hold a plain pointer to it, so main keeps each
// one behind a unique_ptr: it stays at its address when the vector grows.
struct Target {
  std::string name;
  Settings settings;
  std::shared_ptr<Client> db;
  std::string project;
};

// Any kind other than "sqlite" and "pg" gets the MySQL settings. The suffix goes into the SQLite
// path only; on the servers a run is kept apart by the project name, which main builds from the
// same suffix.
Settings For(const std::string& kind, const std::string& suffix) {
  Settings s;
  s.max_idle_conns = 4;
  if (kind == "sqlite") {
    s.db_type = "sqlite3";
    s.sqlite3.path = "/tmp/ds-bench-metadb-" + suffix + "/meta.db";
  } else if (kind == "pg") {
    s.db_type = "postgres";
    s.postgres = {testing::PgHost(),     testing::PgPort(), testing::PgUser(),
                  testing::PgPassword(), "postgres",        "disable"};
  } else {
    s.db_type = "mysql";
    s.mysql = {
        testing::MysqlHost(), testing::MysqlPort(), testing::MysqlUser(), testing::MysqlPassword(), "", ""};
  }
  return s;
}

// Leaves the table with exactly 1000 rows, ids f0 to f999. The benchmarks rely on both the count
// and the ids, so change them together.
bool Fill(Target& t) {
  Ctx ctx = Ctx::WithTimeout(std::chrono::minutes(5));
  const auto& table = dataset::DatasetFieldTable();
  if (!t.db->CreateTable(ctx, t.project, table).ok()) return false;
  // The first Create that fails ends the lambda with its error, which comes back in st and turns
  // into false.
  auto st = t.db->Transaction(ctx, t.project, [&](Client& tx) -> Status {
    for (int i = 0; i < 1000; ++i) {
      Row r{{"id", "f" + std::to_string(i)},
            {"tableId", std::string("t1")},
            {"name", "field " + std::to_string(i)},
            {"colIndex", int64_t{i}},
            {"checked", i % 2 == 0},
            {"biType", std::string("int")},
            {"style", std::string(R"({"color":"red"})")}};
      DS_RETURN_IF_ERROR(tx.Create(ctx, t.project, table, r));
    }
    return Ok();
  });
  return st.ok();
}

// Also called after a Fill that stopped halfway, hence IF EXISTS. The server statements need the
// open client, so they come before Close; the SQLite directory is removed after it. Failed drops
// are ignored.
void Drop(Target& t) {
  Ctx ctx = Ctx::WithTimeout(std::chrono::seconds(30));
  if (t.settings.db_type == "postgres")
    (void)t.db->ExecRaw(ctx, "DROP SCHEMA IF EXISTS \"" + t.project + "\" CASCADE");
  if (t.settings.db_type == "mysql") (void)t.db->ExecRaw(ctx, "DROP DATABASE IF EXISTS `" + t.project + "`");
  t.db->Close();
  if (t.settings.db_type == "sqlite3")
    std::filesystem::remove_all(std::filesystem::path(t.settings.sqlite3.path).parent_path());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string suffix = testing::UniqueSuffix();
  std::vector<std::unique_ptr<Target>> targets;
  for (const char* kind : {"sqlite", "pg", "mysql"}) {
    auto t = std::make_unique<Target>();
    t->name = kind;
    t->settings = For(kind, suffix);
    t->project = "bench_" + suffix;
    auto c = Client::Open(t->settings);
    if (!c.ok()) {
      std::cerr << kind << ": skipped (" << c.error().Text() << ")\n";
      continue;
    }
    t->db = c.value();
    if (!Fill(*t)) {
      std::cerr << kind << ": could not fill the table\n";
      Drop(*t);
      continue;
    }
    targets.push_back(std::move(t));
  }
  auto cache = std::make_shared<cache::LocalCache>(std::chrono::seconds(600));
  for (auto& tp : targets) {
    // The lambdas first run in RunSpecifiedBenchmarks, long after this loop, so they copy the
    // pointer; a reference to t would dangle by then.
    Target* t = tp.get();
    benchmark::RegisterBenchmark(("FindMany1000/" + t->name).c_str(), [t](benchmark::State& state) {
      Ctx ctx = Ctx::Background();
      for (auto _ : state) {
        auto r = t->db->FindMany(ctx, t->project, dataset::DatasetFieldTable(), QueryOption{});
        if (!r.ok() || r->rows.size() != 1000) state.SkipWithError("FindMany failed");
        benchmark::DoNotOptimize(r);
      }
      // Counts rows, not calls: 50 iterations report 50000 items.
      state.SetItemsProcessed(state.iterations() * 1000);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("FindByID/" + t->name).c_str(), [t](benchmark::State& state) {
      Ctx ctx = Ctx::Background();
      int i = 0;
      for (auto _ : state) {
        // Walks the ids in turn and wraps round: the 1001st read asks for f0 again.
        auto r =
            t->db->FindByID(ctx, t->project, dataset::DatasetFieldTable(), "f" + std::to_string(i++ % 1000));
        if (!r.ok() || !r->has_value()) state.SkipWithError("FindByID failed");
      }
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("CachedReadByID/" + t->name).c_str(), [t, cache](benchmark::State& state) {
      Ctx ctx = Ctx::Background();
      int i = 0;
      for (auto _ : state) {
        const std::string id = "f" + std::to_string(i++ % 1000);
        // The targets share one cache and one project name, so the target's name is part of the
        // key. Without it a row cached from SQLite would answer the PostgreSQL run.
        const std::string key = cache::CacheKey(t->project + t->name, cache::kCategoryDatasetFields, id);
        // The first pass over the 1000 ids reads the database and fills the cache; later passes
        // take the Get branch while the entries last.
        auto v = cache->Do(key, [&]() -> Result<std::any> {
          if (auto hit = cache->Get(key)) return *hit;
          DS_ASSIGN_OR_RETURN(auto row, t->db->FindByID(ctx, t->project, dataset::DatasetFieldTable(), id));
          // A missing row is stored as an empty Row and is no error here, unlike in FindByID
          // above.
          auto value = std::make_shared<const Row>(row.value_or(Row{}));
          cache->Set(key, value);
          return std::any(value);
        });
        if (!v.ok()) state.SkipWithError("cached read failed");
      }
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Comes after the runs, because Drop closes the client the lambdas read through.
  for (auto& t : targets) Drop(*t);
  return 0;
}
