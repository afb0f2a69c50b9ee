// The common source of a union's datasets (no database needed).
#include <gtest/gtest.h>

#include "bi/bibe.h"

namespace ds::bi {
namespace {

// Fills in the three fields that the cases vary and leaves the rest at their defaults.
FullDsInfo Ds(const std::string& kind, model::SyncMode mode, const std::string& source) {
  FullDsInfo d;
  d.DatasetType = kind;
  d.Mode = mode;
  d.DataSourceID = source;
  return d;
}

// The cases fix these rules: direct datasets must share one source; a builtin one counts as
// scheduled whatever its own mode says, and does not mix with direct ones; unions and datasets
// without a mode are passed over. The first dataset that counts supplies source and kind, so
// builtin in front gives the predefined source, but behind a scheduled "a" it gives "a". Kinds
// match in either letter case.
TEST(CommonSourceTest, Cases) {
  using model::SYNC_Cron;
  using model::SYNC_Direct;
  using model::SYNC_Illegal;
  // Cases that expect nothing leave out the last three members, which are then value-initialised.
  struct Case {
    const char* what;
    std::vector<FullDsInfo> datasets;
    bool found;
    model::SyncMode mode;
    std::string source, kind;
  } cases[] = {
      {"direct, one source",
       {Ds("table", SYNC_Direct, "a"), Ds("SQL", SYNC_Direct, "a")},
       true,
       SYNC_Direct,
       "a",
       "table"},
      {"direct, two sources", {Ds("table", SYNC_Direct, "a"), Ds("sql", SYNC_Direct, "b")}, false},
      {"scheduled then builtin",
       {Ds("sql", SYNC_Cron, "a"), Ds("builtin", SYNC_Direct, "x")},
       true,
       SYNC_Cron,
       "a",
       "sql"},
      {"builtin first",
       {Ds("builtin", SYNC_Illegal, "x"), Ds("table", SYNC_Cron, "b")},
       true,
       SYNC_Cron,
       "VORTEL_PREDEFINED",
       "builtin"},
      {"mixed modes", {Ds("table", SYNC_Direct, "a"), Ds("builtin", SYNC_Illegal, "")}, false},
      {"unions skipped",
       {Ds("union", SYNC_Cron, "u"), Ds("table", SYNC_Direct, "a")},
       true,
       SYNC_Direct,
       "a",
       "table"},
      {"mode 0 does not set",
       {Ds("table", SYNC_Illegal, "a"), Ds("table", SYNC_Direct, "b")},
       true,
       SYNC_Direct,
       "b",
       "table"},
      {"no mode at all", {Ds("table", SYNC_Illegal, "a")}, false},
      {"unknown kind", {Ds("table", SYNC_Direct, "a"), Ds("api", SYNC_Direct, "a")}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    CommonSource got = SameSourceDatasets(c.datasets);
    EXPECT_EQ(got.found, c.found) << c.what;
    // Without a common source the remaining members have no expected values, so they are not
    // compared.
    if (!c.found) continue;
    EXPECT_EQ(got.mode, c.mode) << c.what;
    EXPECT_EQ(got.data_source_id, c.source) << c.what;
    EXPECT_EQ(got.kind, c.kind) << c.what;
  }
}

}  // namespace
}  // namespace ds::bi
