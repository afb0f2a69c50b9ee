// The update-map formatter: lower-camel keys and the stored forms of the enumerations.
#include "model/update_map.h"

#include <gtest/gtest.h>

namespace ds::model {
namespace {

using json = nlohmann::json;

// Separators, here blank, underscore, hyphen and dot, are dropped and raise the next letter, and
// the first letter is lowered.
TEST(UpdateMapTest, LowerCamelKeysAndEnumerationValues) {
  EXPECT_EQ(LowerCamel(" sync_mode "), "syncMode");
  EXPECT_EQ(LowerCamel("Driver-type"), "driverType");
  EXPECT_EQ(LowerCamel("bi.type"), "biType");
  EXPECT_EQ(LowerCamel("a1b c$d"), "a1BCd");  // "$" is dropped but does not raise the next letter

  // A fixed clock makes the lastEdit stamp predictable, so whole rows can be compared.
  FixedClock clock(std::chrono::system_clock::now());
  struct Case {
    KeyValues in;
    metadb::Row want;  // lastEdit added to every case
  };
  // The enumerations differ on bad input. An unknown biType number such as 9 becomes string, but a
  // float or a boolean drops the key. For syncMode the number 5 becomes 0, while the text "7"
  // drops the key. A driverType is stored as its text, and an object such as style as JSON text.
  const Case cases[] = {
      {{{"sync_mode", 2}, {"name", "x"}}, {{"syncMode", int64_t{2}}, {"name", std::string("x")}}},
      {{{"biType", 3.0}}, {}},
      {{{"biType", "INT"}}, {{"biType", std::string("int")}}},
      {{{"biType", 9}}, {{"biType", std::string("string")}}},
      {{{"BiType", true}}, {}},
      {{{"syncMode", "2"}}, {{"syncMode", int64_t{2}}}},
      {{{"syncMode", "7"}}, {}},
      {{{"syncMode", 5}}, {{"syncMode", int64_t{0}}}},
      {{{"driver_type", "mysql"}}, {{"driverType", std::string("MySQL")}}},
      {{{"driverType", 3}}, {{"driverType", std::string("Postgres")}}},
      {{{"driverType", 99}}, {{"driverType", std::string("Unknown")}}},
      {{{"driverType", json::array()}}, {}},
      {{{"order", 1.5}, {"style", {{"a", 1}}}}, {{"order", 1.5}, {"style", std::string(R"({"a":1})")}}},
  };
  for (const auto& c : cases) {
    metadb::Row want = c.want;
    // The stamp is expected even when the sole key was dropped, so the formatted row is never
    // empty.
    want["lastEdit"] = ToTime(clock.Now());
    EXPECT_EQ(FormatUpdateMap(c.in, clock), want) << json(c.in).dump();
  }
}

}  // namespace
}  // namespace ds::model
