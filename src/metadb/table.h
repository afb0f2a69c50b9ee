// The declaration of a stored record: its table, columns (type, size, nullability, keys, comment) and
// indexes. The client derives from it the table creation, the migration, the column filtering of
// query options and the typing of the values it reads. Declare a table once, as a function-local
// static, and pass the same object to every call. Immutable after construction; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace ds::metadb {

enum class ColumnType {
  kText,  // size > 0: a variable-length text of at most size characters; 0: an unbounded text
  kBool,
  kInt,    // 64-bit integer
  kFloat,  // double precision
  kTime,   // timestamp
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::kText;
  int size = 0;
  bool not_null = false;
  bool primary_key = false;
  bool unique = false;
  bool indexed = false;
  bool auto_create_time = false;  // set to now on insert when absent or null
  bool auto_update_time = false;  // set to now on insert and on record updates
  std::string comment;

  static Column Text(std::string name, int size = 0) {
    return Make(std::move(name), ColumnType::kText, size);
  }
  static Column Bool(std::string name) { return Make(std::move(name), ColumnType::kBool, 0); }
  static Column Int(std::string name) { return Make(std::move(name), ColumnType::kInt, 0); }
  static Column Float(std::string name) { return Make(std::move(name), ColumnType::kFloat, 0); }
  static Column Timestamp(std::string name) { return Make(std::move(name), ColumnType::kTime, 0); }

  Column& NotNull() { return not_null = true, *this; }
  Column& PrimaryKey() { return primary_key = true, not_null = true, *this; }
  Column& Unique() { return unique = true, *this; }
  Column& Index() { return indexed = true, *this; }
  Column& AutoCreateTime() { return auto_create_time = true, *this; }
  Column& AutoUpdateTime() { return auto_update_time = true, *this; }
  Column& Comment(std::string c) { return comment = std::move(c), *this; }

 private:
  static Column Make(std::string name, ColumnType type, int size) {
    Column c;
    c.name = std::move(name);
    c.type = type;
    c.size = size;
    return c;
  }
};

// A table: name plus columns. A table without columns ("schemaless") is a plain name: reads return
// every column as the database types it, projections and sorts are quoted rather than filtered, and
// creation and migration do nothing.
class TableDef {
 public:
  explicit TableDef(std::string name) : name_(std::move(name)) {}
  TableDef(std::string name, std::vector<Column> columns)
      : name_(std::move(name)), columns_(std::move(columns)) {}

  TableDef& Add(Column c) { return columns_.push_back(std::move(c)), *this; }

  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  bool schemaless() const { return columns_.empty(); }
  const Column* Find(const std::string& column) const {
    for (const auto& c : columns_)
      if (c.name == column) return &c;
    return nullptr;
  }

 private:
  std::string name_;
  std::vector<Column> columns_;
};

}  // namespace ds::metadb
