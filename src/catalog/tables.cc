/*
 * Builds the declaration of the data_interface table on the first call and hands the same object
 * to every caller.
 */
#include "catalog/tables.h"

namespace ds::catalog {

using metadb::Column;
using metadb::TableDef;

namespace {

// Key columns are bounded texts so that every dialect can index them.
constexpr int kKeySize = 255;

}  // namespace

const TableDef& DataInterfaceTable() {
  // `name` and `key` are each unique alone, so interfaces in different groups cannot share a name.
  // Marking another column unique makes existing duplicates in it block the start-up check.
  static const TableDef t(kDataInterfaceTable, {
                                                   Column::Text("id", kKeySize).PrimaryKey().Unique(),
                                                   Column::Text("name", kKeySize).Unique().NotNull(),
                                                   Column::Text("key", kKeySize).Unique().NotNull(),
                                                   Column::Text("dataGroup", kKeySize).NotNull(),
                                                   Column::Text("setting"),
                                                   Column::Text("variableSchema"),
                                                   Column::Timestamp("createTime").AutoCreateTime(),
                                               });
  return t;
}

}  // namespace ds::catalog
