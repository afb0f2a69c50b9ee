/*
 * Turns a JSON setting into a configuration, and that into one SQL statement for a dialect.
 * ParseDBOperationConfig reads the members; GenSQL returns raw SQL untouched or picks Insert,
 * Upsert or Delete by send_type. Insert and Upsert write values into the text through the
 * dialect's Literal and return an empty argument list. Delete lets Condition append values to the
 * list as it writes their placeholders, which keeps text and arguments in step; ToSqlValue
 * converts such an argument for binding. Tags pass through maps keyed by field, so columns come
 * out sorted by name, whatever the order of the tags.
 */
#include "invoke/db_operation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "sql/dialect.h"
#include "tmpl/value_text.h"

namespace ds::invoke {
namespace {

using nlohmann::json;

bool IsMysqlFamily(std::string_view d) {
  return d == "mysql" || d == "mysql8" || d == "mysql8cte" || d == "mariadb";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// «schema».«table» when the name is qualified, else «table».
std::string TableRef(const sql::Dialect& d, const std::string& name) {
  // Exactly one dot splits the name: "a.b" is table b of schema a, while "a.b.c" is quoted whole
  // as a single identifier.
  auto dot = name.find('.');
  if (dot != std::string::npos && name.find('.', dot + 1) == std::string::npos)
    return d.Qualified(name.substr(0, dot), name.substr(dot + 1));
  return d.Quote(name);
}

// Refuses booleans, null, arrays and objects. Insert applies it to each tag, Upsert to those not
// marked as primary key.
Status CheckInsertable(const json& v) {
  if (v.is_string() || v.is_number()) return Ok();
  return Error::Plain("不支持的数据类型:" + tmpl::ValueText(v));
}

// An absent or null member leaves *out at its default. A wrong type throws, and
// ParseDBOperationConfig turns that into an error result.
void ReadText(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::invalid_argument(fmt::format("json: {} must be a string", key));
  *out = it->get<std::string>();
}

// Same contract as ReadText; the number 1 or the string "true" is a wrong type, not a truth value.
void ReadBool(const json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) throw std::invalid_argument(fmt::format("json: {} must be a boolean", key));
  *out = it->get<bool>();
}

// Placeholders of the delete statement, numbered for the dialects that number them.
class Placeholders {
 public:
  explicit Placeholders(std::string_view dialect) : dialect_(dialect) {}
  // The value is pushed first, so its number is the new size: on postgres the first call gives $1,
  // the second $2. Calls must follow the order of the placeholders in the text, because "?" is
  // matched by position alone.
  std::string Next(const json& v, std::vector<json>& args) {
    args.push_back(v);
    if (dialect_ == "postgres") return "$" + std::to_string(args.size());
    if (dialect_ == "mssql" || dialect_ == "sqlserver") return "@p" + std::to_string(args.size());
    return "?";
  }

 private:
  // A view, not a copy: the dialect name must outlive this object.
  std::string_view dialect_;
};

Result<std::string> Condition(const sql::Dialect& d, std::string_view dialect, const DBOpField& tag,
                              Placeholders& ph, std::vector<json>& args) {
  const std::string col = d.Quote(tag.field);
  const json& v = tag.value;
  auto list = [&](bool negate) -> std::string {
    // A single value is treated as a list of one, so "in" with 5 becomes IN with one placeholder.
    std::vector<json> items = v.is_array() ? v.get<std::vector<json>>() : std::vector<json>{v};
    // SQL generally has no empty IN list, so a constant stands for it: no row is in an empty list,
    // and every row is outside it.
    if (items.empty()) return negate ? "(1=1)" : "(1=0)";
    std::string out = col + (negate ? " NOT IN (" : " IN (");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      out += ph.Next(items[i], args);
    }
    return out + ")";
  };
  auto cmp = [&](const char* op) { return col + " " + op + " " + ph.Next(v, args); };
  // Without an operator the value's type decides: null gives IS NULL, an array gives IN, anything
  // else an equality.
  if (tag.op.empty()) {
    if (v.is_null()) return col + " IS NULL";
    if (v.is_array()) return list(false);
    return cmp("=");
  }
  const std::string op = Lower(tag.op);
  const bool pg = dialect == "postgres";
  // In SQL a comparison with NULL is not true for any row, so null needs the IS form and takes no
  // argument.
  if (op == "eq") return v.is_null() ? col + " IS NULL" : cmp("=");
  if (op == "neq") return v.is_null() ? col + " IS NOT NULL" : cmp("<>");
  if (op == "is" || op == "isnot") {
    const bool neg = op == "isnot";
    if (v.is_null()) return col + (neg ? " IS NOT NULL" : " IS NULL");
    // How a boolean test is spelled is left to the dialect; values other than null and booleans
    // fall back to a plain comparison.
    if (v.is_boolean()) return d.BoolTest(col, v.get<bool>(), neg);
    return cmp(neg ? "<>" : "=");
  }
  if (op == "gt") return cmp(">");
  if (op == "gte") return cmp(">=");
  if (op == "lt") return cmp("<");
  if (op == "lte") return cmp("<=");
  if (op == "in") return list(false);
  if (op == "notin") return list(true);
  if (op == "like") return cmp("LIKE");
  if (op == "notlike") return cmp("NOT LIKE");
  if (op == "ilike" || op == "notilike") {
    const bool neg = op == "notilike";
    if (pg) return cmp(neg ? "NOT ILIKE" : "ILIKE");
    // Other dialects get the case-insensitive match by lowering both sides, the pattern in the
    // database too.
    return "LOWER(" + col + ")" + (neg ? " NOT LIKE " : " LIKE ") + "LOWER(" + ph.Next(v, args) + ")";
  }
  if (op == "regexplike" || op == "regexpnotlike" || op == "regexpilike" || op == "regexpnotilike") {
    const bool neg = op.find("not") != std::string::npos;
    // The flags are read from the name: "regexpnotilike" contains both "not" and "ilike", so
    // postgres gets !~*, while "regexpnotlike" gives !~.
    const bool ci = op.find("ilike") != std::string::npos;
    if (pg) return cmp(neg ? (ci ? "!~*" : "!~") : (ci ? "~*" : "~"));
    if (IsMysqlFamily(dialect) || dialect == "sqlite3") return cmp(neg ? "NOT REGEXP" : "REGEXP");
    return Error::Plain("unsupported expression type " + tag.op);
  }
  if (op == "between" || op == "notbetween") {
    json lo, hi;
    // The range is either [low, high] or an object with "start" and "end"; any other shape fails
    // before an argument is added.
    if (v.is_array() && v.size() == 2) {
      lo = v[0];
      hi = v[1];
    } else if (v.is_object() && v.contains("start") && v.contains("end")) {
      lo = v["start"];
      hi = v["end"];
    } else {
      return Error::Plain("between needs a range of two values");
    }
    // Two separate statements fix the order: inside one expression the compiler could evaluate the
    // second call first and swap the bounds.
    std::string a = ph.Next(lo, args);
    std::string b = ph.Next(hi, args);
    return col + (op == "notbetween" ? " NOT BETWEEN " : " BETWEEN ") + a + " AND " + b;
  }
  return Error::Plain("unsupported expression type " + tag.op);
}

Result<GeneratedSql> Insert(const sql::Dialect& d, std::string_view dialect, const DBOperationConfig& c) {
  std::map<std::string, json> cols;
  for (const auto& t : c.tags) {
    DS_RETURN_IF_ERROR(CheckInsertable(t.value));
    // A repeated field keeps its last value, since a column may be named only once in the
    // statement.
    cols[t.field] = t.value;
  }
  if (cols.empty()) return Error::Plain("没有数据，无法更新");
  std::string names, values;
  for (const auto& [name, value] : cols) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += d.Quote(name);
    DS_ASSIGN_OR_RETURN(std::string lit, d.Literal(value));
    values += lit;
  }
  const std::string table = TableRef(d, c.table_name);
  const std::string body = table + " (" + names + ") VALUES (" + values + ")";
  GeneratedSql out;
  // An empty list, not nullopt, which is the mark of a raw statement.
  out.args = std::vector<json>{};
  if (IsMysqlFamily(dialect)) {
    out.sql = "INSERT IGNORE INTO " + body;
  } else if (dialect == "postgres") {
    // With no conflict target named, a clash on any unique constraint skips the row.
    out.sql = "INSERT INTO " + body + " ON CONFLICT DO NOTHING";
  } else if (dialect == "sqlite3") {
    out.sql = "INSERT OR IGNORE INTO " + body + " ON CONFLICT DO NOTHING";
  } else if (dialect == "mssql" || dialect == "sqlserver") {
    // SQL Server has no INSERT IGNORE: a duplicate key (errors 2601 and 2627) is swallowed, any
    // other error is raised again.
    out.sql = "BEGIN TRY INSERT INTO " + body +
              "; END TRY BEGIN CATCH IF ERROR_NUMBER() NOT IN (2601, 2627) THROW; END CATCH";
  } else {
    out.sql = "INSERT INTO " + body;
  }
  return out;
}

Result<GeneratedSql> Upsert(const sql::Dialect& d, std::string_view dialect, const DBOperationConfig& c) {
  // The key is held apart from the other columns because this map also feeds the update
  // assignments, which must not touch the key.
  std::map<std::string, json> set;
  std::string key;
  json key_value;
  bool has_key = false;
  for (const auto& t : c.tags) {
    if (t.is_primary_key) {
      key = t.field;
      key_value = t.value;
      has_key = true;
      continue;
    }
    DS_RETURN_IF_ERROR(CheckInsertable(t.value));
    set[t.field] = t.value;
  }
  if (set.empty()) return Error::Plain("没有数据，无法更新");
  if (!has_key) return Error::Plain("更新数据时需指定主键");
  std::map<std::string, json> all = set;
  // The key joins the columns to insert, and its value replaces that of an ordinary tag with the
  // same field.
  all[key] = key_value;
  std::map<std::string, std::string> lits;
  std::string names, values;
  for (const auto& [name, value] : all) {
    DS_ASSIGN_OR_RETURN(std::string lit, d.Literal(value));
    // Kept by column so that VALUES and the update part use the same literal.
    lits[name] = lit;
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += d.Quote(name);
    values += lit;
  }
  std::string assigns;
  for (const auto& [name, value] : set) {
    (void)value;
    if (name == key) continue;
    if (!assigns.empty()) assigns += ", ";
    assigns += d.Quote(name) + "=" + lits[name];
  }
  const std::string table = TableRef(d, c.table_name);
  const std::string body = table + " (" + names + ") VALUES (" + values + ")";
  GeneratedSql out;
  out.args = std::vector<json>{};
  if (IsMysqlFamily(dialect)) {
    out.sql = "INSERT IGNORE INTO " + body + " ON DUPLICATE KEY UPDATE " + assigns;
  } else if (dialect == "postgres") {
    out.sql = "INSERT INTO " + body + " ON CONFLICT (" + d.Quote(key) + ") DO UPDATE SET " + assigns;
  } else if (dialect == "sqlite3") {
    out.sql =
        "INSERT OR IGNORE INTO " + body + " ON CONFLICT (" + d.Quote(key) + ") DO UPDATE SET " + assigns;
  } else if (dialect == "mssql" || dialect == "sqlserver") {
    // The MERGE source is a one-row SELECT of the literals. With key id=1 and n=2, quoting aside,
    // src is "1 AS id, 2 AS n", update is "t.n=s.n" and ins_vals is "s.id, s.n".
    std::string src, update, ins_cols, ins_vals;
    for (const auto& [name, lit] : lits) {
      if (!src.empty()) {
        src += ", ";
        ins_cols += ", ";
        ins_vals += ", ";
      }
      src += lit + " AS " + d.Quote(name);
      ins_cols += d.Quote(name);
      ins_vals += "s." + d.Quote(name);
      if (name != key) {
        if (!update.empty()) update += ", ";
        update += "t." + d.Quote(name) + "=s." + d.Quote(name);
      }
    }
    // HOLDLOCK keeps the key range locked from the match to the write, so a concurrent session
    // cannot insert the same key in between. SQL Server requires the closing semicolon after
    // MERGE.
    out.sql = "MERGE INTO " + table + " WITH (HOLDLOCK) AS t USING (SELECT " + src + ") AS s ON (t." +
              d.Quote(key) + "=s." + d.Quote(key) + ") WHEN MATCHED THEN UPDATE SET " + update +
              " WHEN NOT MATCHED THEN INSERT (" + ins_cols + ") VALUES (" + ins_vals + ");";
  } else {
    // Unlike Insert, which falls back to a plain INSERT, an upsert has no common form to fall back
    // to.
    return Error::Plain(fmt::format("{} 数据库不支持此操作", dialect));
  }
  return out;
}

Result<GeneratedSql> Delete(const sql::Dialect& d, std::string_view dialect, const DBOperationConfig& c) {
  std::map<std::string, const DBOpField*> by_col;
  // The pointers refer into c.tags, which outlives the map. A later tag with the same field
  // replaces the earlier one.
  for (const auto& t : c.tags) by_col[t.field] = &t;
  GeneratedSql out;
  out.args = std::vector<json>{};
  out.sql = "DELETE FROM " + TableRef(d, c.table_name);
  Placeholders ph(dialect);
  std::string where;
  for (const auto& [col, tag] : by_col) {
    (void)col;
    // Placeholder numbers run on across conditions. With a=1, b in [2,3] and ex_or on postgres,
    // the clause is (a = $1) OR (b IN ($2, $3)), quoting aside; the parentheses keep each
    // condition whole.
    DS_ASSIGN_OR_RETURN(std::string cond, Condition(d, dialect, *tag, ph, *out.args));
    if (!where.empty()) where += c.ex_or ? " OR " : " AND ";
    where += "(" + cond + ")";
  }
  if (!where.empty()) out.sql += " WHERE " + where;
  return out;
}

}  // namespace

Result<DBOperationConfig> ParseDBOperationConfig(const json& j) {
  if (!j.is_object())
    return Error::Plain("json: cannot unmarshal " + std::string(j.type_name()) + " into DBOperationConfig");
  DBOperationConfig c;
  try {
    ReadText(j, "tableName", &c.table_name);
    ReadText(j, "sendType", &c.send_type);
    ReadBool(j, "rawMode", &c.raw_mode);
    ReadText(j, "sql", &c.sql);
    ReadBool(j, "exOr", &c.ex_or);
    ReadText(j, "inputScript", &c.input_script);
    ReadText(j, "outputScript", &c.output_script);
    if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("json: tags must be an array");
      for (const auto& t : *it) {
        if (!t.is_object()) throw std::invalid_argument("json: a tag must be an object");
        DBOpField f;
        // Any JSON type is accepted here; an absent value stays null, which a delete reads as IS
        // NULL.
        if (auto v = t.find("value"); v != t.end()) f.value = *v;
        ReadText(t, "field", &f.field);
        ReadBool(t, "isPrimaryKey", &f.is_primary_key);
        ReadText(t, "operator", &f.op);
        c.tags.push_back(std::move(f));
      }
    }
  } catch (const std::exception& e) {
    // The readers' exceptions end here, so callers see only an error result.
    return Error::Plain(e.what());
  }
  return c;
}

Result<GeneratedSql> GenSQL(const DBOperationConfig& c, std::string_view dialect) {
  // Returned before the dialect is looked at, so raw SQL also works for a dialect FindDialect does
  // not know.
  if (c.raw_mode) return GeneratedSql{c.sql, std::nullopt};
  const sql::Dialect* d = sql::FindDialect(dialect);
  // The type is checked before the null test on d, so an invalid type is reported as such even
  // when the dialect is unknown too.
  if (c.send_type == "query") return Error::Plain("query操作只能用原生模式");
  if (c.send_type != "insert" && c.send_type != "update" && c.send_type != "delete")
    return Error::Plain("任务类型无效:" + c.send_type);
  if (!d) return Error::Plain(fmt::format("{} 数据库不支持此操作", dialect));
  if (c.send_type == "insert") return Insert(*d, dialect, c);
  if (c.send_type == "update") return Upsert(*d, dialect, c);
  return Delete(*d, dialect, c);
}

sqldb::Value ToSqlValue(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return std::monostate{};
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      const double f = v.get<double>();
      // JSON numbers of request data are written as floats by some clients: 10.0 is still an id.
      if (f == static_cast<double>(static_cast<std::int64_t>(f)) && std::abs(f) < 9e15)
        return static_cast<std::int64_t>(f);
      return f;
    }
    case json::value_t::string:
      return v.get<std::string>();
    // Arrays and objects are bound as their JSON text.
    default:
      return v.dump();
  }
}

}  // namespace ds::invoke
