/*
 * Converts dataset, field and relation records to metadata rows and back. Writers fill a Row by
 * column name. Most readers go through Find, which folds a missing column and a null cell into one
 * case, and then through a typed reader that returns an error for a cell kind it does not handle.
 * The first such error ends the reading of the whole record. Column names are plain strings
 * repeated in the writer, the reader and the table declaration, so a rename must touch all three.
 */
#include "dataset/rows.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "sqldb/value.h"

namespace ds::dataset {
namespace {

using metadb::Row;
using metadb::Value;

// The result points into the row, so it is valid only while the row lives and the cell is not
// replaced.
const Value* Find(const Row& row, const std::string& column) {
  auto it = row.find(column);
  if (it == row.end() || metadb::IsNull(it->second)) return nullptr;
  return &it->second;
}

Error Unsupported(const Value& v) {
  return Error::Plain(fmt::format("unsupported type {}", sqldb::TypeName(v)));
}

// Text and byte-string cells as text; null as empty; any other kind is refused.
Result<std::string> Text(const Row& row, const std::string& column) {
  const Value* v = Find(row, column);
  if (!v) return std::string();
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* b = std::get_if<metadb::Bytes>(v)) return std::string(b->begin(), b->end());
  return Unsupported(*v);
}

// A null or missing cell reaches BITypeFromStored as the empty string, so that function decides
// what an absent type becomes.
Result<BIType> BiType(const Row& row, const std::string& column) {
  DS_ASSIGN_OR_RETURN(std::string s, Text(row, column));
  return model::BITypeFromStored(s);
}

// Accepts the number that DatasetToRow writes and also text or bytes, since the cell's kind
// depends on what the database hands back. A null cell gives SYNC_Illegal instead of an error, so
// a record without a mode can still be read.
Result<SyncMode> Mode(const Row& row) {
  const Value* v = Find(row, "syncMode");
  if (!v) return model::SYNC_Illegal;
  if (auto* i = std::get_if<int64_t>(v)) return model::SyncModeFromStored(*i);
  if (auto* s = std::get_if<std::string>(v)) return model::SyncModeFromStored(std::string_view(*s));
  if (auto* b = std::get_if<metadb::Bytes>(v)) {
    return model::SyncModeFromStored(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  }
  return Unsupported(*v);
}

Result<JsonObject> Json(const Row& row, const std::string& column) {
  DS_ASSIGN_OR_RETURN(std::string s, Text(row, column));
  // Empty text is not JSON, so it must not reach the parser; it counts as an absent object, just
  // like null.
  if (s.empty()) return JsonObject();
  return JsonObjectFromStored(s);
}

// A null object becomes a null cell, not the JSON text "null", so that Json reads it back as
// absent.
Value JsonValue(const JsonObject& o) {
  if (o.is_null()) return Value();
  return JsonObjectToStored(o);
}

void PutHeader(Row& r, const MyModel& m) {
  r["id"] = m.ID;
  // An unset time leaves its column out of the row instead of writing the clock's epoch, which
  // leaves room for the automatic times declared for these columns. TimeFromValue turns a missing
  // column back into Time{}.
  if (m.CreatedAt != Time{}) r["createTime"] = TimeToValue(m.CreatedAt);
  if (m.UpdatedAt != Time{}) r["lastEdit"] = TimeToValue(m.UpdatedAt);
}

Status GetHeader(const Row& row, MyModel& m) {
  // Only the id can fail here; the times are read without an error path and fall back to Time{}.
  DS_ASSIGN_OR_RETURN(m.ID, Text(row, "id"));
  m.CreatedAt = TimeFromValue(row, "createTime");
  m.UpdatedAt = TimeFromValue(row, "lastEdit");
  return Ok();
}

}  // namespace

// Without the length, catalogue "a/b" with name "c" and catalogue "a" with name "b/c" would both
// hash "a/b/c". With it they hash "3:a/b/c" and "1:a/b/c". Changing this layout changes every key,
// and new keys would no longer collide with stored ones for the same name.
std::string DatasetNameKey(const std::string& catalog_id, const std::string& name) {
  // The catalogue id is length-prefixed so that no (catalogue, name) pair can imitate another.
  const std::string data = std::to_string(catalog_id.size()) + ":" + catalog_id + "/" + name;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  // Two digits per byte with the leading zero kept (10 gives "0a"), so the text is always 64
  // characters, the declared size of the nameKey column.
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

Value TimeToValue(Time t) {
  return t;
}

Time TimeFromValue(const metadb::Row& row, const std::string& column) {
  return metadb::GetTime(row, column).value_or(Time{});
}

void HeaderToRow(Row& r, const MyModel& m) {
  PutHeader(r, m);
}
Status HeaderFromRow(const Row& row, MyModel& m) {
  return GetHeader(row, m);
}
void GroupToRow(Row& r, const GroupConfig& g) {
  r["catalog"] = g.Catalog.id;
  // A missing order is written as an explicit null, unlike the header's times, which are left out
  // of the row.
  r["order"] = g.Order ? Value(*g.Order) : Value();
}
Status GroupFromRow(const Row& row, GroupConfig& g) {
  DS_ASSIGN_OR_RETURN(g.Catalog.id, Text(row, "catalog"));
  // On a null cell g.Order is not touched, so pass a fresh GroupConfig if an absent order must
  // come out unset.
  if (Find(row, "order")) g.Order = metadb::GetDouble(row, "order");
  return Ok();
}
Result<std::string> TextFromRow(const Row& row, const std::string& column) {
  return Text(row, column);
}
Value JsonObjectToValue(const JsonObject& o) {
  return JsonValue(o);
}
Result<JsonObject> JsonObjectFromRow(const Row& row, const std::string& column) {
  return Json(row, column);
}

Row DatasetToRow(const DatasetTable& d) {
  Row r;
  PutHeader(r, d);
  r["dataSourceId"] = d.DataSourceID;
  // Stored as int64_t because that is the integer type Mode looks for when it reads the cell back.
  r["syncMode"] = static_cast<int64_t>(d.Mode);
  r["datasetType"] = d.DatasetType;
  r["viewName"] = d.ViewName;
  r["config"] = TableConfigToStored(d.Config);
  r["name"] = d.Name;
  r["sql"] = d.SQL;
  r["style"] = JsonValue(d.Style);
  GroupToRow(r, d);
  r["corrupt"] = d.Corrupt;
  // Derived from two other columns and not read back by DatasetFromRow. A write that changes the
  // name or the catalogue must store a new key with it, or the unique index goes on guarding the
  // old pair.
  r[kNameKeyColumn] = DatasetNameKey(d.Catalog.id, d.Name);
  return r;
}

Result<DatasetTable> DatasetFromRow(const Row& row) {
  DatasetTable d;
  DS_RETURN_IF_ERROR(GetHeader(row, d));
  DS_ASSIGN_OR_RETURN(d.DataSourceID, Text(row, "dataSourceId"));
  DS_ASSIGN_OR_RETURN(d.Mode, Mode(row));
  DS_ASSIGN_OR_RETURN(d.DatasetType, Text(row, "datasetType"));
  DS_ASSIGN_OR_RETURN(d.ViewName, Text(row, "viewName"));
  DS_ASSIGN_OR_RETURN(std::string config, Text(row, "config"));
  // An absent config keeps the default of d.Config; only text that is present is parsed, and a
  // parse error fails the whole record.
  if (!config.empty()) {
    DS_ASSIGN_OR_RETURN(d.Config, TableConfigFromStored(config));
  }
  DS_ASSIGN_OR_RETURN(d.Name, Text(row, "name"));
  DS_ASSIGN_OR_RETURN(d.SQL, Text(row, "sql"));
  DS_ASSIGN_OR_RETURN(d.Style, Json(row, "style"));
  DS_RETURN_IF_ERROR(GroupFromRow(row, d));
  DS_ASSIGN_OR_RETURN(d.Corrupt, Text(row, "corrupt"));
  return d;
}

Row FieldToRow(const DatasetField& f) {
  Row r;
  PutHeader(r, f);
  r["tableId"] = f.TableId;
  r["originalName"] = f.OriginalName;
  r["originalType"] = f.OriginalType;
  r["originalBiType"] = model::BITypeToStored(f.OriginalBIType);
  r["size"] = f.Size;
  r["calculated"] = f.Calculated;
  r["colIndex"] = f.ColIndex;
  r["biTypeFmt"] = f.BiTypeFmt;
  r["name"] = f.Name;
  r["isMeasure"] = f.IsMeasure;
  r["checked"] = f.Checked;
  r["biType"] = model::BITypeToStored(f.BiType);
  r["userColIdx"] = f.UserColIdx;
  r["style"] = JsonValue(f.Style);
  return r;
}

Result<DatasetField> FieldFromRow(const Row& row) {
  DatasetField f;
  DS_RETURN_IF_ERROR(GetHeader(row, f));
  DS_ASSIGN_OR_RETURN(f.TableId, Text(row, "tableId"));
  DS_ASSIGN_OR_RETURN(f.OriginalName, Text(row, "originalName"));
  DS_ASSIGN_OR_RETURN(f.OriginalType, Text(row, "originalType"));
  DS_ASSIGN_OR_RETURN(f.OriginalBIType, BiType(row, "originalBiType"));
  // Numbers and flags use the metadb getters, which give a plain value here, so only the text, BI
  // type and JSON columns can make this function fail.
  f.Size = metadb::GetInt(row, "size");
  f.Calculated = metadb::GetBool(row, "calculated");
  f.ColIndex = metadb::GetInt(row, "colIndex");
  DS_ASSIGN_OR_RETURN(f.BiTypeFmt, Text(row, "biTypeFmt"));
  DS_ASSIGN_OR_RETURN(f.Name, Text(row, "name"));
  f.IsMeasure = metadb::GetBool(row, "isMeasure");
  f.Checked = metadb::GetBool(row, "checked");
  DS_ASSIGN_OR_RETURN(f.BiType, BiType(row, "biType"));
  f.UserColIdx = metadb::GetInt(row, "userColIdx");
  DS_ASSIGN_OR_RETURN(f.Style, Json(row, "style"));
  return f;
}

Row RelationToRow(const DatasetRelation& r) {
  Row out;
  PutHeader(out, r);
  out["targetDs"] = r.TargetDs;
  out["dependency"] = r.Dependency;
  return out;
}

// Returns a plain record, not a Result: the ids are read with GetString instead of Text, so the
// caller gets no error from here to check.
DatasetRelation RelationFromRow(const Row& row) {
  DatasetRelation r;
  r.ID = metadb::GetString(row, "id");
  r.CreatedAt = TimeFromValue(row, "createTime");
  r.UpdatedAt = TimeFromValue(row, "lastEdit");
  r.TargetDs = metadb::GetString(row, "targetDs");
  r.Dependency = metadb::GetString(row, "dependency");
  return r;
}

}  // namespace ds::dataset
