// SQL dialects: identifier quoting, literals, pattern matching and paging of each database family,
// and the registry that names them. The registry is filled once (the five built-in dialects, then the
// service's three by RegisterServiceDialects) and only read afterwards; Dialect objects are immutable
// and shared between threads.
//
// Every value that reaches SQL goes through Literal/TextLiteral and every name through Quote, so
// request data can never change what a statement does.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sqldb/quote.h"

namespace ds::sql {

enum class Convention { kStandard, kMySQL, kSQLServer };

class Dialect {
 public:
  Dialect(std::string name, Convention conv, char quote, bool bool_as_int, bool escape_backslash);

  const std::string& Name() const { return name_; }
  Convention Conv() const { return conv_; }

  // The database family whose quoting and escaping (sqldb/quote.h) this dialect uses.
  sqldb::Family Family() const;

  // «x»: the name in the family's quote character, embedded quote characters doubled. NUL
  // characters, which no supported database allows in a name, are dropped.
  std::string Quote(std::string_view ident) const;
  // «a».«b» (an empty qualifier is left out).
  std::string Qualified(std::string_view table, std::string_view column) const;

  // A text literal of the family (sqldb/quote.h): safe whatever the server's backslash settings.
  std::string TextLiteral(std::string_view text) const;
  std::string BoolLiteral(bool b) const;
  // JSON text, number, boolean or null as a literal; arrays and objects are refused.
  Result<std::string> Literal(const nlohmann::json& v) const;

  // "LIKE" or "NOT LIKE"; the MySQL family matches case-sensitively with LIKE BINARY.
  std::string LikeOp(bool negate) const;
  // The equality of a column with a boolean: an IS test where the database accepts one.
  std::string BoolTest(std::string_view column, bool value, bool negate) const;

 private:
  std::string name_;
  Convention conv_;
  char quote_;
  bool bool_as_int_;
  bool escape_backslash_;  // MySQL-family servers read backslash escapes inside literals
};

// Registers "mariadb", "mysql8cte" and "mssql" (in this order), writing "mariadb dialect registered"
// and "mysql8cte dialect registered" to standard output. Runs once per process however often it is
// called; the program calls it first thing at start.
void RegisterServiceDialects();

// The dialect registered under `name`, or nullptr. Makes sure the service dialects are registered.
const Dialect* FindDialect(std::string_view name);

}  // namespace ds::sql
