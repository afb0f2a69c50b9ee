// Statement building cost: a union dataset select and a grouped, filtered view statement.
#include <benchmark/benchmark.h>

#include "sql/fixture.h"
#include "sql/gqb.h"

namespace ds::sql {
namespace {

using namespace testdata;

// The builder and the task are made once, outside the timed loop; the paging value is made anew in
// each iteration and so counts in the figure.
void BM_UnionDatasetSelect(benchmark::State& state) {
  auto g = GQB::ForDialect("postgres", {Orders(), Users(), Sales()});
  const auto task = OrdersUsersUnion();
  for (auto _ : state) {
    auto r = g->CreateDsSQL(task, dataset::StandardPreviewPaging());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UnionDatasetSelect);

// One statement that combines two group columns, a summed field with its own condition, two lists
// of filters, ordering and paging.
void BM_GroupedFilteredViewStatement(benchmark::State& state) {
  auto g = GQB::ForDialect("mysql", {Sales()});
  const auto task = Sales();
  QueryParam p;
  p.Group = {"region", kSaleProduct};
  p.GroupAlias = {"区域", ""};
  p.Fields = {
      SelectField{kSaleDouble, "合计",
                  SelectFieldOption{"sum", nullptr, false, ConditionField{"", 5, Operator::kGt, ""}}}};
  p.Where = {{ConditionField{"status", "done", Operator::kEq, ""},
              ConditionField{"region", "th", Operator::kContains, ""}},
             {ConditionField{"amount", nlohmann::json::array({1, 100}), Operator::kBetween, ""}}};
  p.Order = {OrderByField{"region", false}, OrderByField{kSaleDouble, true}};
  p.Limit = 100;
  p.Offset = 10;
  const auto fields = task.Fields;
  for (auto _ : state) {
    // ViewSQL gets a fresh copy each time, so every iteration starts from the same fields whatever
    // the call does to them. The copy is part of the measured time.
    auto fs = fields;
    auto r = g->ViewSQL(task, p, fs);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GroupedFilteredViewStatement);

}  // namespace
}  // namespace ds::sql
