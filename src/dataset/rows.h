// Row codecs of the dataset tables (tables.h): one stored form per record, shared by every store that
// reads or writes these tables. JSON-valued columns (config, style) are stored as JSON text, BI types
// by name, sync modes as their number and the catalogue as its id alone. Reading a column of an
// unexpected database type fails with "unsupported type %T"; a null column reads as empty.
#pragma once

#include <string>

#include "common/result.h"
#include "dataset/records.h"
#include "metadb/value.h"

namespace ds::dataset {

// The column that makes a name unique per catalogue: a digest of (catalogue id, name), so that the
// database's unique index decides between concurrent creates. Never shown to clients. Views use the
// same key in their own table.
inline constexpr const char* kNameKeyColumn = "nameKey";
std::string DatasetNameKey(const std::string& catalog_id, const std::string& name);

metadb::Row DatasetToRow(const DatasetTable& d);
Result<DatasetTable> DatasetFromRow(const metadb::Row& row);
metadb::Row FieldToRow(const DatasetField& f);
Result<DatasetField> FieldFromRow(const metadb::Row& row);
metadb::Row RelationToRow(const DatasetRelation& r);
DatasetRelation RelationFromRow(const metadb::Row& row);

// Stored forms of single values, for update maps.
metadb::Value TimeToValue(Time t);
Time TimeFromValue(const metadb::Row& row, const std::string& column);

// The stored forms of the common parts and column kinds, for the rows of other modules' records
// (views): the header (id, createTime, lastEdit), the catalogue position (catalog id, order), a text
// column (text or byte string; null reads as empty) and a JSON-object column (JSON text; null: absent).
void HeaderToRow(metadb::Row& r, const MyModel& m);
Status HeaderFromRow(const metadb::Row& row, MyModel& m);
void GroupToRow(metadb::Row& r, const GroupConfig& g);
Status GroupFromRow(const metadb::Row& row, GroupConfig& g);
Result<std::string> TextFromRow(const metadb::Row& row, const std::string& column);
metadb::Value JsonObjectToValue(const JsonObject& o);
Result<JsonObject> JsonObjectFromRow(const metadb::Row& row, const std::string& column);

}  // namespace ds::dataset
