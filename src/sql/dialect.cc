/*
 * Writes names, literals and boolean tests as SQL text for each dialect and keeps the process-wide
 * list of dialects. Quoting and text escaping are left to sqldb, which works by family; the other
 * forms are chosen here from the convention and the flags. FindDialect completes the one-time
 * registration before it searches, so a caller needs no set-up call and may keep the returned
 * pointer.
 */
#include "sql/dialect.h"

#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>

#include "common/thread_annotations.h"
#include "sqldb/quote.h"

namespace ds::sql {

Dialect::Dialect(std::string name, Convention conv, char quote, bool bool_as_int, bool escape_backslash)
    : name_(std::move(name)),
      conv_(conv),
      quote_(quote),
      bool_as_int_(bool_as_int),
      escape_backslash_(escape_backslash) {}

// The convention alone does not settle the family: "mariadb" and "sqlite3" are both standard with
// a back-quote, and only the backslash flag makes the first kMySQL and the second kSQLite.
sqldb::Family Dialect::Family() const {
  if (conv_ == Convention::kSQLServer) return sqldb::Family::kSQLServer;
  if (conv_ == Convention::kMySQL || quote_ == '`') {
    // SQLite shares the back-quote with the MySQL family but reads no backslash escapes.
    return escape_backslash_ || conv_ == Convention::kMySQL ? sqldb::Family::kMySQL : sqldb::Family::kSQLite;
  }
  return sqldb::Family::kPostgres;
}

std::string Dialect::Quote(std::string_view ident) const {
  return sqldb::QuoteIdent(Family(), ident);
}

std::string Dialect::Qualified(std::string_view table, std::string_view column) const {
  if (table.empty()) return Quote(column);
  return Quote(table) + "." + Quote(column);
}

std::string Dialect::TextLiteral(std::string_view text) const {
  return sqldb::TextLiteral(Family(), text);
}

std::string Dialect::BoolLiteral(bool b) const {
  if (bool_as_int_) return b ? "1" : "0";
  return b ? "TRUE" : "FALSE";
}

Result<std::string> Dialect::Literal(const nlohmann::json& v) const {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return std::string("NULL");
    case nlohmann::json::value_t::boolean:
      return BoolLiteral(v.get<bool>());
    case nlohmann::json::value_t::string:
      return TextLiteral(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // A float that is not finite dumps as null and so reaches the SQL as a null.
      return v.dump();
    default:
      return Error::Plain("unsupported literal: " + v.dump());
  }
}

std::string Dialect::LikeOp(bool negate) const {
  // The convention decides, not Family: "mysql" gets LIKE BINARY, "mariadb" plain LIKE.
  const char* like = conv_ == Convention::kMySQL ? "LIKE BINARY" : "LIKE";
  return negate ? std::string("NOT ") + like : like;
}

std::string Dialect::BoolTest(std::string_view column, bool value, bool negate) const {
  // The column goes in as it stands, so the caller must pass a finished expression, already
  // quoted.
  const std::string c(column);
  switch (conv_) {
    case Convention::kSQLServer:
      // SQL Server has no boolean IS test; bits compare with = and !=.
      return "(" + c + (negate ? " != " : " = ") + BoolLiteral(value) + ")";
    case Convention::kMySQL:
      // MySQL accepts IS only before TRUE/FALSE/UNKNOWN, not before 1/0.
      return "(" + c + (negate ? " IS NOT " : " IS ") + (value ? "TRUE" : "FALSE") + ")";
    default:
      // "postgres" gives (c IS TRUE), "sqlite3" gives (c IS 1).
      return "(" + c + (negate ? " IS NOT " : " IS ") + BoolLiteral(value) + ")";
  }
}

namespace {

// Pointers to the elements are used after the lock is released, so dialects may be appended but
// never removed or changed.
struct Registry {
  Mutex mu;
  std::deque<Dialect> dialects GUARDED_BY(mu);  // deque keeps addresses stable

  Registry() {
    dialects.emplace_back("mysql", Convention::kMySQL, '`', true, true);
    dialects.emplace_back("mysql8", Convention::kMySQL, '`', true, true);
    dialects.emplace_back("postgres", Convention::kStandard, '"', false, false);
    dialects.emplace_back("sqlite3", Convention::kStandard, '`', true, false);
    dialects.emplace_back("sqlserver", Convention::kSQLServer, '"', true, false);
  }
};

Registry& Reg() {
  // Initialised on first use by one thread while others wait, which is why the constructor fills
  // the list without the lock.
  static Registry r;
  return r;
}

std::once_flag g_service_once;

}  // namespace

void RegisterServiceDialects() {
  std::call_once(g_service_once, [] {
    auto& r = Reg();
    {
      MutexLock lock(r.mu);
      // MariaDB reads backslash escapes in literals by default, so backslashes are escaped too;
      // quotes are still doubled as in the standard convention.
      r.dialects.emplace_back("mariadb", Convention::kStandard, '`', false, true);
    }
    std::fputs("mariadb dialect registered\n", stdout);
    {
      MutexLock lock(r.mu);
      r.dialects.emplace_back("mysql8cte", Convention::kMySQL, '`', true, true);
    }
    std::fputs("mysql8cte dialect registered\n", stdout);
    {
      MutexLock lock(r.mu);
      r.dialects.emplace_back("mssql", Convention::kSQLServer, '"', true, false);
    }
    // When stdout is a pipe or a file it is fully buffered; the flush brings both lines out at
    // once.
    std::fflush(stdout);
  });
}

const Dialect* FindDialect(std::string_view name) {
  // Must come before the lock below: registration takes the same mutex, and the other order would
  // lock it twice in one thread.
  RegisterServiceDialects();
  auto& r = Reg();
  MutexLock lock(r.mu);
  // The match is exact, case included: "MySQL" finds nothing.
  for (const auto& d : r.dialects)
    if (d.Name() == name) return &d;
  return nullptr;
}

}  // namespace ds::sql
