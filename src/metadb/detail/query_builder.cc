/*
 * Translates JSON filters and query options into SQL for three dialects. BuildFilter expands
 * dynamic times and hands each top-level key to FilterBuilder, which recurses through field maps
 * and logical lists and collects the conditions in a Where. PlanSelect sets that condition beside
 * the projection, grouping, order and page in a SelectPlan, from which Rows and Count each render
 * a statement. Nothing here reports an error: an operand of the wrong type, such as a "$in" that
 * is not a list, is left out, and the result is then wider than the filter suggests.
 */
#include "metadb/detail/query_builder.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "metadb/detail/dynamic_time.h"

namespace ds::metadb::detail {
namespace {

using json = nlohmann::json;

// One condition of a WHERE list and how it joins the conditions before it.
struct Term {
  bool or_join = false;
  Sql sql;
};

class Where {
 public:
  void And(Sql s) { terms_.push_back({false, std::move(s)}); }
  // Callers test this before joining, since a join of no terms would leave "()" in the statement.
  bool empty() const { return terms_.empty(); }
  // Each term parenthesised; "a AND b OR c" as SQL reads it.
  Sql Joined() const {
    Sql out;
    for (size_t i = 0; i < terms_.size(); ++i) {
      if (i > 0) out.Raw(terms_[i].or_join ? " OR " : " AND ");
      out.Raw("(").Append(terms_[i].sql).Raw(")");
    }
    return out;
  }
  // The terms joined by one connector, as one parenthesised group.
  static Sql Group(const std::vector<Sql>& parts, const char* connector) {
    Sql out;
    out.Raw("(");
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out.Raw(connector);
      out.Raw("(").Append(parts[i]).Raw(")");
    }
    out.Raw(")");
    return out;
  }

 private:
  std::vector<Term> terms_;
};

// Decides whether a key is an operator or a name. An unlisted key such as "$foo" is taken as a
// column name at the top level and as an equality inside a field's map.
bool IsOperator(const std::string& k) {
  static const std::set<std::string> ops = {"$eq",  "$ne",    "$gt",     "$gte", "$lt",  "$lte", "$in",
                                            "$nin", "$regex", "$exists", "$or",  "$and", "$not"};
  return ops.count(k) > 0;
}

// A JSON value as a bound argument: numbers keep their kind, arrays and objects their JSON text.
Value Arg(const json& v) {
  return ValueFromJson(v);
}

std::string PrintForLike(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}

// The distinct elements of a list, first occurrence kept.
std::vector<json> Distinct(const json& list) {
  // JSON numbers compare by value across integer and float, so [1, 1.0, 2] keeps two elements.
  // Each element is checked against all those kept, so the cost grows with the square of the list.
  std::vector<json> out;
  for (const auto& e : list) {
    bool seen = false;
    for (const auto& o : out)
      if (o == e) seen = true;
    if (!seen) out.push_back(e);
  }
  return out;
}

class FilterBuilder {
 public:
  explicit FilterBuilder(Dialect d) : d_(d) {}

  // Condition (field f, key k, value v) added to w.
  void Cond(const std::string& f, const std::string& k, const json& v, Where& w) {
    // Top-level callers pass the key as both f and k. A plain name therefore goes to NonOperator,
    // while "$or" or "$and" passes this test and reaches Logical, where the field name plays no
    // part.
    if (!IsOperator(k)) {
      NonOperator(f, v, w);
      return;
    }
    const std::string c = Col(f);
    if (k == "$eq") {
      // A dot in the name means a path into a JSON column, which JsonEq resolves, null operands
      // included.
      if (f.find('.') != std::string::npos)
        w.And(JsonEq(f, v));
      else
        w.And(v.is_null() ? Sql(c + " IS NULL") : Cmp(c, " = ", v));
    } else if (k == "$ne") {
      // A comparison with NULL is never true in SQL, so a null operand needs IS NOT NULL. For
      // other operands, rows whose column is NULL do not match "<>" either.
      w.And(v.is_null() ? Sql(c + " IS NOT NULL") : Cmp(c, " <> ", v));
    } else if (k == "$gt") {
      w.And(Cmp(c, " > ", v));
    } else if (k == "$gte") {
      w.And(Cmp(c, " >= ", v));
    } else if (k == "$lt") {
      w.And(Cmp(c, " < ", v));
    } else if (k == "$lte") {
      w.And(Cmp(c, " <= ", v));
    } else if (k == "$in" || k == "$nin") {
      if (!v.is_array()) return;
      if (k == "$nin" && v.empty()) return;  // excludes nothing
      // An empty "$in" does add a condition, one that no row meets.
      w.And(In(c, v, k == "$nin"));
    } else if (k == "$regex") {
      // An empty pattern would become "%%", which still shuts out NULL columns; leaving it out
      // keeps those rows.
      if (v.is_string() && v.get<std::string>().empty()) return;
      w.And(Like(c, v, false));
    } else if (k == "$exists") {
      if (!v.is_boolean()) return;
      w.And(Sql(c + (v.get<bool>() ? " IS NOT NULL" : " IS NULL")));
    } else if (k == "$or" || k == "$and") {
      Logical(v, k == "$or" ? " OR " : " AND ", w);
    } else if (k == "$not") {
      Not(f, c, v, w);
    }
  }

 private:
  std::string Col(const std::string& f) const { return QuoteIdent(d_, f); }

  Sql Cmp(const std::string& c, const char* op, const json& v) const {
    Sql s(c);
    s.Raw(op).Param(Arg(v));
    return s;
  }

  Sql In(const std::string& c, const json& list, bool negate) const {
    Sql s(c);
    s.Raw(negate ? " NOT IN (" : " IN (");
    auto elems = Distinct(list);
    // "IN ()" is not valid in every dialect, while "IN (NULL)" is and matches no row. The callers
    // that negate skip empty lists beforehand, because "NOT IN (NULL)" would match no row either.
    if (elems.empty()) s.Raw("NULL");
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) s.Raw(",");
      s.Param(Arg(elems[i]));
    }
    s.Raw(")");
    return s;
  }

  Sql Like(const std::string& c, const json& v, bool negate) const {
    std::string pattern;
    if (v.is_string()) {
      std::string t = v.get<std::string>();
      // An anchor decides which side stays open: "^ab" gives "ab%", "ab$" gives "%ab" and plain
      // "ab" gives "%ab%".
      if (!t.empty() && t.front() == '^')
        pattern = t.substr(1) + "%";
      else if (!t.empty() && t.back() == '$')
        pattern = "%" + t.substr(0, t.size() - 1);
      else
        pattern = "%" + t + "%";
    } else {
      pattern = "%" + PrintForLike(v) + "%";
    }
    Sql s(c);
    s.Raw(negate ? " NOT LIKE " : " LIKE ").Param(pattern);
    return s;
  }

  // "a.b.c" = v: the member b.c of the JSON text in column a.
  Sql JsonEq(const std::string& f, const json& v) const {
    // Split at the dots, "a.b.c" gives a, b and c: the first part is the column and the others are
    // the steps into its JSON.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = f.find('.', start);
      parts.push_back(f.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    const std::string col = QuoteIdent(d_, parts[0]);
    Sql s;
    // PostgreSQL takes each step as an argument of its own. The casts give the parameters a
    // definite type and let the column be stored as text.
    if (d_ == Dialect::kPostgres) {
      s.Raw("json_extract_path_text(" + col + "::json");
      for (size_t i = 1; i < parts.size(); ++i) s.Raw(", ").Param(parts[i]).Raw("::text");
      s.Raw(")");
    } else {
      // The other dialects take one path string, so b and c become $."b"."c". Quoting each step
      // keeps spaces or punctuation in a key from being read as path syntax, and a quote or
      // backslash inside a key is escaped.
      std::string path = "$";
      for (size_t i = 1; i < parts.size(); ++i) {
        path += ".\"";
        for (char ch : parts[i]) {
          if (ch == '"' || ch == '\\') path += '\\';
          path += ch;
        }
        path += '"';
      }
      // MariaDB's JSON_EXTRACT gives JSON text (strings keep their quotes): compare the unquoted form.
      if (d_ == Dialect::kMySQL)
        s.Raw("JSON_UNQUOTE(JSON_EXTRACT(" + col + ", ").Param(path).Raw("))");
      else
        s.Raw("JSON_EXTRACT(" + col + ", ").Param(path).Raw(")");
    }
    // SQLite extracts a JSON boolean as 1 or 0, whereas the other dialects compare its text form
    // here.
    if (v.is_boolean()) {
      if (d_ == Dialect::kSQLite)
        s.Raw(v.get<bool>() ? " = 1" : " = 0");
      else
        s.Raw(v.get<bool>() ? " = 'true'" : " = 'false'");
    } else if (v.is_null()) {
      s.Raw(" IS NULL");
    } else {
      Value a = Arg(v);
      // PostgreSQL compares the extracted text; give numbers in their JSON spelling.
      if (d_ == Dialect::kPostgres && v.is_number())
        a = v.is_number_float() ? fmt::format("{}", v.get<double>()) : v.dump();
      s.Raw(" = ").Param(a);
    }
    return s;
  }

  void NonOperator(const std::string& f, const json& v, Where& w) {
    // Each entry adds its own condition, so {"$gte": 18, "$lt": 65} becomes two terms joined by
    // AND. An empty map adds none.
    if (v.is_object()) {
      for (const auto& [k, inner] : v.items()) {
        if (IsOperator(k))
          Cond(f, k, inner, w);
        else
          Cond(f, "$eq", inner, w);  // unrecognised keys inside a field's map: equality
      }
      return;
    }
    const bool path = f.find('.') != std::string::npos;
    // A bare list is shorthand for "$in".
    if (v.is_array()) {
      if (!path) {
        w.And(In(Col(f), v, false));
        return;
      }
      // Elements of a JSON path are compared one by one, because JsonEq writes booleans, nulls and
      // numbers differently and a single IN list could not.
      std::vector<Sql> alts;
      for (const auto& e : v) alts.push_back(JsonEq(f, e));
      if (!alts.empty()) w.And(Where::Group(alts, " OR "));
      return;
    }
    if (v.is_null()) {
      w.And(Sql(Col(f) + " IS NULL"));
      return;
    }
    w.And(path ? JsonEq(f, v) : Cmp(Col(f), " = ", v));
  }

  // The keys inside one list member are joined by AND, and the members by the connector. For
  // "$or", [{"a": 1, "b": 2}, {"c": 3}] means (a = 1 AND b = 2) OR c = 3. An object in place of
  // the list counts as one such member.
  void Logical(const json& v, const char* connector, Where& w) {
    std::vector<Sql> groups;
    if (v.is_object()) {
      Where inner;
      for (const auto& [k, e] : v.items()) Cond(k, k, e, inner);
      if (!inner.empty()) w.And(inner.Joined());
      return;
    }
    if (!v.is_array()) return;
    for (const auto& m : v) {
      if (!m.is_object()) continue;
      Where inner;
      for (const auto& [k, e] : m.items()) Cond(k, k, e, inner);
      // A member that produced no condition is passed over, as it would render as empty
      // parentheses.
      if (!inner.empty()) groups.push_back(inner.Joined());
    }
    if (!groups.empty()) w.And(Where::Group(groups, connector));
  }

  // The negation of each comparison of v, joined with OR as one group.
  void Not(const std::string& f, const std::string& c, const json& v, Where& w) {
    // An empty list excludes nothing, as for "$nin".
    if (!v.is_object()) {
      if (v.is_array()) {
        if (!v.empty()) w.And(In(c, v, true));
      } else if (v.is_null()) {
        w.And(Sql(c + " IS NOT NULL"));
      } else {
        w.And(Cmp(c, " <> ", v));
      }
      return;
    }
    // The negation of a conjunction is the OR of the negated parts: {"$gt": 5, "$lt": 10} becomes
    // c <= 5 OR c >= 10. A NULL column satisfies neither side, so those rows stay out.
    std::vector<Sql> alts;
    for (const auto& [k, e] : v.items()) {
      if (k == "$gt")
        alts.push_back(Cmp(c, " <= ", e));
      else if (k == "$gte")
        alts.push_back(Cmp(c, " < ", e));
      else if (k == "$lt")
        alts.push_back(Cmp(c, " >= ", e));
      else if (k == "$lte")
        alts.push_back(Cmp(c, " > ", e));
      else if (k == "$in" && e.is_array() && !e.empty())
        alts.push_back(In(c, e, true));
      else if (k == "$regex" && !(e.is_string() && e.get<std::string>().empty()))
        alts.push_back(Like(c, e, true));
    }
    (void)f;
    if (alts.size() == 1)
      w.And(alts[0]);
    else if (!alts.empty())
      w.And(Where::Group(alts, " OR "));
  }

  Dialect d_;
};

// This lookup is also the gate for function names: an unknown key gives an empty string and
// callers skip it, so the option's own text never becomes a function. "$first" and "$last" yield
// the lowest and highest value, regardless of row order.
std::string AggregateName(const std::string& k) {
  static const std::map<std::string, std::string> m = {
      {"$avg", "avg"},     {"$sum", "sum"},   {"$max", "max"}, {"$min", "min"},
      {"$count", "count"}, {"$first", "min"}, {"$last", "max"}};
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

// Removes one leading dollar sign, turning a field reference such as "$price" into the column name
// price.
std::string StripDollar(std::string s) {
  if (!s.empty() && s.front() == '$') s.erase(0, 1);
  return s;
}

// A numeric aggregate argument written as a number literal (nothing else of the option is text).
std::string NumberLiteral(const json& v) {
  // The caller must have checked that v is a number. The usual case is {"$sum": 1}, which becomes
  // sum(1) and so counts the rows of each group.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return fmt::format("{}", v.get<double>());
}

// The date-part format of D for the dialect; empty when D is not known.
std::string DateFormat(Dialect d, const std::string& part, const std::string& date_to_string_format) {
  struct Row {
    const char* pg;
    const char* my;
    const char* lite;
  };
  // The dialects spell the same part differently: minutes are MI, %i and %M in turn, and %M would
  // be the month's name in MySQL. A new entry needs all three spellings.
  static const std::map<std::string, Row> parts = {
      {"$hour", {"HH24", "%H", "%H"}},     {"$week", {"WW", "%U", "%W"}},
      {"$month", {"MM", "%m", "%m"}},      {"$minute", {"MI", "%i", "%M"}},
      {"$dayOfWeek", {"D", "%w", "%w"}},   {"$dayOfYear", {"MM-DD", "%m-%d", "%m-%d"}},
      {"$dayOfMonth", {"DD", "%d", "%d"}},
  };
  // The requested format serves only as a lookup key, so just these fixed texts can reach the
  // statement. Formats asked for with a "T" between date and time produce a space there.
  static const std::map<std::string, Row> formats = {
      {"%Y", {"YYYY", "%Y", "%Y"}},
      {"%Y-%V", {"YYYY-WW", "%Y-%U", "%Y-%W"}},
      {"%Y-%m", {"YYYY-MM", "%Y-%m", "%Y-%m"}},
      {"%Y-%m-%d", {"YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"}},
      {"%Y-%m-%dT%H:%M:00", {"YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00", "%Y-%m-%d %H:%M:00"}},
      {"%Y-%m-%dT%H:00:00", {"YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00", "%Y-%m-%d %H:00:00"}},
  };
  const Row* r = nullptr;
  if (part == "$dateToString") {
    auto it = formats.find(date_to_string_format);
    if (it != formats.end()) r = &it->second;
  } else {
    auto it = parts.find(part);
    if (it != parts.end()) r = &it->second;
  }
  // An empty format tells PlanSelect to drop this grouping key.
  if (!r) return {};
  return d == Dialect::kPostgres ? r->pg : (d == Dialect::kMySQL ? r->my : r->lite);
}

std::string FormatDate(Dialect d, const std::string& fmt_text, const std::string& column) {
  const std::string col = QuoteIdent(d, column);
  const std::string lit = QuoteLiteral(d, fmt_text);
  if (d == Dialect::kPostgres) return "to_char(" + col + "," + lit + ")";
  if (d == Dialect::kMySQL) return "DATE_FORMAT(" + col + "," + lit + ")";
  // strftime takes the format first, while the other two functions take the column first.
  return "strftime(" + lit + "," + col + ")";
}

// Keys of a sort map that the table declares (or every key, quoted, for a schemaless table).
void AddOrder(Dialect d, const SortSpec& sort, const TableDef& table, bool filter,
              std::vector<std::string>* out) {
  for (const auto& [k, dir] : sort) {
    if (filter && !table.schemaless() && !table.Find(k)) continue;
    // A direction other than 1 or -1 leaves the key out of the order.
    if (dir == 1)
      out->push_back(QuoteIdent(d, k) + " asc");
    else if (dir == -1)
      out->push_back(QuoteIdent(d, k) + " desc");
  }
}

}  // namespace

Sql BuildFilter(Dialect d, const json& filter, const Clock& clock) {
  // An empty result tells the renderers to write no WHERE at all. The same happens when each
  // condition of the filter is left out.
  if (!filter.is_object() || filter.empty()) return Sql();
  const json expanded = ExpandDynamicTimes(filter, clock);
  FilterBuilder b(d);
  Where w;
  for (const auto& [k, v] : expanded.items()) b.Cond(k, k, v, w);
  return w.Joined();
}

// The steps build one select list and their order matters: aggregates replace the projection,
// grouping keys are then appended, and distinct finally replaces whatever has been gathered.
SelectPlan PlanSelect(Dialect d, const std::string& qualified_table, const TableDef& table,
                      const QueryOption& option, const Clock& clock) {
  SelectPlan p;
  p.from = qualified_table;
  p.where = BuildFilter(d, option.filter, clock);
  const bool grouped = option.group_by.is_object() && !option.group_by.empty();
  const bool aggregates = option.group_fields.is_object() && !option.group_fields.empty();

  // The projection: its non-empty keys, filtered against the table unless grouping.
  std::vector<std::string> project;
  if (option.project.is_object()) {
    for (const auto& [k, v] : option.project.items()) {
      if (k.empty()) continue;
      // When grouping, a name may refer to an alias that the table does not declare, so the check
      // is skipped. If no name survives and nothing is added later, the select list stays empty
      // and means every column.
      if (!grouped && !table.schemaless() && !table.Find(k)) continue;
      project.push_back(QuoteIdent(d, k));
    }
  }
  if (aggregates) {
    project.clear();
    for (const auto& [name, g] : option.group_fields.items()) {
      if (!g.is_object()) continue;
      const std::string alias = QuoteIdent(d, name);
      for (const auto& [fn, arg] : g.items()) {
        const std::string f = AggregateName(fn);
        if (f.empty()) continue;
        if (arg.is_string()) {
          // For example, {"total": {"$sum": "$price"}} gives sum(price) AS total, with both names
          // quoted for the dialect.
          project.push_back(f + "(" + QuoteIdent(d, StripDollar(arg.get<std::string>())) + ") AS " + alias);
        } else if (arg.is_number()) {
          project.push_back(f + "(" + NumberLiteral(arg) + ") AS " + alias);
        } else if (arg.is_object()) {
          for (const auto& [fn2, a2] : arg.items()) {
            const std::string f2 = AggregateName(fn2);  // only the known aggregates become SQL
            if (f2.empty()) continue;
            if (a2.is_number())
              project.push_back(f2 + "(" + NumberLiteral(a2) + ") AS " + alias);
            else if (a2.is_string())
              project.push_back(f2 + "(" + QuoteIdent(d, StripDollar(a2.get<std::string>())) + ") AS " +
                                alias);
          }
        }
      }
    }
  }
  SortSpec default_sort;
  if (grouped) {
    for (const auto& [name, g] : option.group_by.items()) {
      const std::string alias = QuoteIdent(d, name);
      if (g.is_string()) {
        const std::string col = StripDollar(g.get<std::string>());
        // An empty string groups by the column that bears the key's own name, so {"city": ""} acts
        // like {"city": "$city"} without an alias.
        if (!g.get<std::string>().empty()) {
          p.group_by.push_back(QuoteIdent(d, col));
          project.push_back(QuoteIdent(d, col) + " AS " + alias);
        } else {
          p.group_by.push_back(alias);
          project.push_back(alias);
        }
      } else if (g.is_object()) {
        for (const auto& [part, arg] : g.items()) {
          std::string column, fmt_text;
          // This part needs an object with two strings: {"format": "%Y-%m", "date": "$created"}
          // becomes to_char(created,'YYYY-MM') on PostgreSQL. The remaining parts take the column
          // name directly.
          if (part == "$dateToString") {
            if (!arg.is_object() || !arg.contains("format") || !arg["format"].is_string() ||
                !arg.contains("date") || !arg["date"].is_string())
              continue;
            fmt_text = DateFormat(d, part, arg["format"].get<std::string>());
            column = StripDollar(arg["date"].get<std::string>());
          } else {
            if (!arg.is_string()) continue;
            fmt_text = DateFormat(d, part, "");
            column = StripDollar(arg.get<std::string>());
          }
          if (fmt_text.empty()) continue;
          const std::string expr = FormatDate(d, fmt_text, column);
          // Grouping by the expression (not the alias) keeps PostgreSQL from picking a same-named column.
          p.group_by.push_back(expr);
          project.push_back(expr + " AS " + alias);
          // Date groups are returned in ascending order of their alias unless the caller gives a
          // sort of its own.
          if (option.sort.empty()) default_sort.emplace_back(name, 1);
        }
      }
    }
  }
  // Distinct keys become the entire select list, because any further column would make otherwise
  // equal rows differ.
  if (option.distinct.is_object() && !option.distinct.empty()) {
    p.distinct = true;
    project.clear();
    for (const auto& [k, v] : option.distinct.items()) project.push_back(QuoteIdent(d, k));
  }
  p.select = std::move(project);

  // Grouped queries may sort by aliases, so the table check is off for them. The entries of sorts
  // come after sort and only break its ties.
  AddOrder(d, option.sort.empty() ? default_sort : option.sort, table, !grouped, &p.order_by);
  for (const auto& s : option.sorts) AddOrder(d, s, table, !grouped, &p.order_by);

  // A skip takes effect only with a limit, and both must be non-negative; otherwise neither is
  // set. Skip 20 with limit 10 gives LIMIT 10 OFFSET 20, and this matches Rows, which writes an
  // offset only after a limit.
  if (option.skip) {
    if (*option.skip >= 0 && option.limit && *option.limit >= 0) {
      p.limit = option.limit;
      p.offset = option.skip;
    }
  } else if (option.limit && *option.limit >= 0) {
    p.limit = option.limit;
  }
  return p;
}

namespace {
// Rows and Count share this part, so both see the same filter and groups. Order and page are left
// to Rows.
Sql SelectCore(const SelectPlan& p) {
  Sql s("SELECT ");
  if (p.distinct) s.Raw("DISTINCT ");
  if (p.select.empty()) {
    s.Raw("*");
  } else {
    for (size_t i = 0; i < p.select.size(); ++i) {
      if (i > 0) s.Raw(",");
      s.Raw(p.select[i]);
    }
  }
  s.Raw(" FROM ").Raw(p.from);
  if (!p.where.empty()) s.Raw(" WHERE ").Append(p.where);
  if (!p.group_by.empty()) {
    s.Raw(" GROUP BY ");
    for (size_t i = 0; i < p.group_by.size(); ++i) {
      if (i > 0) s.Raw(",");
      s.Raw(p.group_by[i]);
    }
  }
  return s;
}
}  // namespace

Sql SelectPlan::Rows() const {
  Sql s = SelectCore(*this);
  if (!order_by.empty()) {
    s.Raw(" ORDER BY ");
    for (size_t i = 0; i < order_by.size(); ++i) {
      if (i > 0) s.Raw(",");
      s.Raw(order_by[i]);
    }
  }
  // The page values are bound after those of the filter, in the order in which they appear in the
  // text.
  if (limit) {
    s.Raw(" LIMIT ").Param(*limit);
    if (offset) s.Raw(" OFFSET ").Param(*offset);
  }
  return s;
}

// Ignores limit and offset, so the result is the total across all pages.
Sql SelectPlan::Count() const {
  if (group_by.empty() && !distinct) {
    Sql s("SELECT COUNT(*) FROM ");
    s.Raw(from);
    if (!where.empty()) s.Raw(" WHERE ").Append(where);
    return s;
  }
  // COUNT(*) beside GROUP BY would return one count per group, so the grouped or distinct query is
  // wrapped and its rows are counted: 100 rows in 7 groups give 7. MySQL requires the alias on a
  // derived table.
  Sql s("SELECT COUNT(*) FROM (");
  s.Append(SelectCore(*this)).Raw(") AS ds_count");
  return s;
}

}  // namespace ds::metadb::detail
