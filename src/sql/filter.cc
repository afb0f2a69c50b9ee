/*
 * Builds the text of WHERE and HAVING conditions and of aggregate calls. WhereExp takes the
 * condition tree when there is one and the groups otherwise, has field names resolved to column
 * expressions, and lets FilterExpression write each comparison; HavingExp does the same with an
 * aggregate in place of the column. Values become literals through the dialect, while column texts
 * are inserted as they stand. A condition that FilterExpression refuses is left out, and the rest
 * are still joined.
 */
#include "sql/filter.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>

#include "common/relative_time.h"
#include "common/time_text.h"
#include "sql/gqb.h"

namespace ds::sql {
namespace {

using nlohmann::json;

// The value in its default text form (as LIKE patterns take it).
std::string PlainText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::null:
      return "<nil>";
    // Elements are separated by spaces: ["a", 1, null] gives "[a 1 <nil>]".
    case json::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + PlainText(v[i]);
      return s + "]";
    }
    default:
      return v.dump();
  }
}

std::string Wrap(std::string_view a, std::string_view op, std::string_view b) {
  return fmt::format("({} {} {})", a, op, b);
}

Result<std::string> Equality(const ExprEnv& env, std::string_view c, const json& v, bool ne) {
  // In SQL a comparison with NULL by = or != is never true, so null needs its own test.
  if (v.is_null()) return fmt::format("({} {})", c, ne ? "IS NOT NULL" : "IS NULL");
  if (v.is_boolean()) return env.dialect.BoolTest(c, v.get<bool>(), ne);
  if (v.is_array()) {
    std::string list;
    for (size_t i = 0; i < v.size(); ++i) {
      // One element without a literal form, such as an object, refuses the whole list. [1, 2]
      // gives "(c IN (1, 2))".
      DS_ASSIGN_OR_RETURN(std::string lit, env.dialect.Literal(v[i]));
      list += (i ? ", " : "") + lit;
    }
    return fmt::format("({} {} ({}))", c, ne ? "NOT IN" : "IN", list);
  }
  DS_ASSIGN_OR_RETURN(std::string lit, env.dialect.Literal(v));
  return Wrap(c, ne ? "!=" : "=", lit);
}

std::string Upper(std::string s) {
  // The cast is needed because toupper is undefined for negative values, which bytes above 127
  // have where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Relies on each condition bringing its own brackets, so a single one is returned unchanged. "(a =
// 1)" and "(b = 2)" with OR give "((a = 1) OR (b = 2))". No conditions give "", which callers read
// as no restriction.
std::string JoinConditions(const std::vector<std::string>& conds, std::string_view op) {
  if (conds.empty()) return "";
  if (conds.size() == 1) return conds[0];
  std::string out = "(";
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) out += fmt::format(" {} ", op);
    out += conds[i];
  }
  return out + ")";
}

Result<std::pair<Time, Time>> ParseTimeDuration(Time now, std::string_view text) {
  return ParseRelativeRange(now, text);
}

json releventTimeValue(Time now, const json& value) {
  if (!value.is_string()) return value;
  // Only text that RelativeInstantDay recognises is replaced, by that day as a local date; other
  // text is compared as given.
  if (auto day = RelativeInstantDay(now, value.get_ref<const std::string&>()))
    return FormatLocalDate(ToTime(*day));
  return value;
}

Result<std::string> FilterExpression(const ExprEnv& env, std::string_view c, const ConditionField& cond) {
  const Dialect& d = env.dialect;
  const json& v = cond.Value;
  switch (cond.Op) {
    case Operator::kNone:
      if (!cond.RawOp.empty()) return Error::Plain(fmt::format("不能处理的符号: {}", cond.RawOp));
      return Error::Plain("表达式符号有误");
    case Operator::kEq:
      return Equality(env, c, v, false);
    case Operator::kNe:
      return Equality(env, c, v, true);
    case Operator::kGt:
    case Operator::kGte:
    case Operator::kLt:
    case Operator::kLte: {
      const char* op = cond.Op == Operator::kGt    ? ">"
                       : cond.Op == Operator::kGte ? ">="
                       : cond.Op == Operator::kLt  ? "<"
                                                   : "<=";
      // Relative days are resolved for the four ordering operators only; Equality compares with
      // the text as it was given.
      DS_ASSIGN_OR_RETURN(std::string lit, d.Literal(releventTimeValue(env.clock.Now(), v)));
      return Wrap(c, op, lit);
    }
    case Operator::kIsNull:
      // The empty string counts as null here, and kNotNull below is the matching opposite.
      return fmt::format("(({} IS NULL) OR ({} = ''))", c, c);
    case Operator::kNotNull:
      return fmt::format("(({} IS NOT NULL) AND ({} != ''))", c, c);
    case Operator::kBetween:
    case Operator::kNotBetween: {
      const char* op = cond.Op == Operator::kBetween ? "BETWEEN" : "NOT BETWEEN";
      std::string a, b;
      // A text is a relative range, resolved against the clock into two RFC 3339 instants. An
      // array must hold exactly the two bounds, which are used as given, without resolving
      // relative days.
      if (v.is_string()) {
        auto r = ParseTimeDuration(env.clock.Now(), v.get<std::string>());
        if (!r.ok()) return Error::Plain(fmt::format("处理时间段表达式出错: {}", r.error().Text()));
        a = d.TextLiteral(FormatRfc3339(ToTime(r->first)));
        b = d.TextLiteral(FormatRfc3339(ToTime(r->second)));
      } else {
        if (!v.is_array()) return Error::Plain("值必须是数组形式");
        if (v.size() != 2) return Error::Plain("值必须是长度为2的数组");
        DS_ASSIGN_OR_RETURN(a, d.Literal(v[0]));
        DS_ASSIGN_OR_RETURN(b, d.Literal(v[1]));
      }
      return fmt::format("({} {} {} AND {})", c, op, a, b);
    }
    case Operator::kContains:
    case Operator::kNotContains:
      // The wildcards are added before quoting so that they sit inside the literal: the number 5
      // gives '%5%'.
      return Wrap(c, d.LikeOp(cond.Op == Operator::kNotContains), d.TextLiteral("%" + PlainText(v) + "%"));
    case Operator::kStartsWith:
      return Wrap(c, d.LikeOp(false), d.TextLiteral(PlainText(v) + "%"));
    case Operator::kEndsWith:
      return Wrap(c, d.LikeOp(false), d.TextLiteral("%" + PlainText(v)));
    default:
      return Error::Plain(fmt::format("不能处理的符号: {}", OperatorName(cond.Op)));
  }
}

Result<std::string> ToExpression(const ExprEnv& env, const std::string* column, const ConditionField& cond) {
  if (column == nullptr) return Error::Plain("nil field identifier");
  return FilterExpression(env, *column, cond);
}

// Nested lists recurse and keep their own operator. An AND list of a = 1 and an OR list of b = 2
// and c = 3 gives "((a = 1) AND ((b = 2) OR (c = 3)))".
Result<std::string> ToExpression(const ExprEnv& env, const ConditionList& list, const Cond2Col& mapper) {
  std::vector<std::string> parts;
  for (const auto& e : list.Elements) {
    if (e.Cond) {
      DS_ASSIGN_OR_RETURN(std::string col, mapper(*e.Cond));
      auto c = FilterExpression(env, col, *e.Cond);
      if (c.ok()) parts.push_back(std::move(c).value());
    } else if (!e.List.empty()) {
      // Only the front of List is read. A sub-list that yields no text is skipped, since joining
      // "" would leave an operator with an empty side.
      auto sub = ToExpression(env, e.List.front(), mapper);
      if (sub.ok() && !sub->empty()) parts.push_back(std::move(sub).value());
    }
  }
  return JoinConditions(parts, list.orType ? "OR" : "AND");
}

std::string FieldColumn(const Dialect& d, const dataset::DatasetField& f) {
  // The expression of a calculated field is inserted unquoted, as it is SQL and not a name. A
  // calculated field without one falls back to its quoted column.
  if (f.Calculated && !f.LiteralExp.empty()) return f.LiteralExp;
  return d.Qualified(f.T, f.OriginalName);
}

// Conditions within a group are joined by AND and the groups by OR, so [[a, b], [c]] becomes "((a
// AND b) OR c)", with a, b and c standing for bracketed conditions.
Result<std::string> WhereExpWF(const ExprEnv& env, const std::vector<dataset::DatasetField>& fields,
                               const WhereFilter& where) {
  std::vector<std::string> groups;
  for (const auto& group : where) {
    std::vector<std::string> names;
    for (const auto& c : group) names.push_back(c.Name);
    // The names are resolved in one call, and the result is read in the same order: idx[i] belongs
    // to group[i].
    DS_ASSIGN_OR_RETURN(auto idx, FindIdxByOriginalNameOrId(names, fields, false));
    std::vector<std::string> conds;
    for (size_t i = 0; i < group.size(); ++i) {
      auto c = FilterExpression(env, FieldColumn(env.dialect, fields[idx[i]]), group[i]);
      if (c.ok()) conds.push_back(std::move(c).value());
    }
    // A group left without conditions is dropped, so that it puts no empty side into the OR.
    if (!conds.empty()) groups.push_back(JoinConditions(conds, "AND"));
  }
  return JoinConditions(groups, "OR");
}

Result<std::string> WhereExpCL(const ExprEnv& env, const std::vector<dataset::DatasetField>& fields,
                               const ConditionList& list) {
  // Captures by reference, so the mapper must not outlive this call; ToExpression uses it only
  // while running.
  Cond2Col mapper = [&](const ConditionField& c) -> Result<std::string> {
    DS_ASSIGN_OR_RETURN(auto idx, FindIdxByOriginalNameOrId({c.Name}, fields, false));
    return FieldColumn(env.dialect, fields[idx[0]]);
  };
  return ToExpression(env, list, mapper);
}

Result<std::vector<std::string>> WhereExp(const ExprEnv& env,
                                          const std::vector<dataset::DatasetField>& fields,
                                          const QueryParam& param) {
  std::string cond;
  if (param.FilterList) {
    DS_ASSIGN_OR_RETURN(cond, WhereExpCL(env, fields, *param.FilterList));
  } else {
    DS_ASSIGN_OR_RETURN(cond, WhereExpWF(env, fields, param.Where));
  }
  // No condition is an empty vector, not a vector holding "". Otherwise the whole condition is one
  // element.
  if (cond.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{std::move(cond)};
}

Result<std::string> AggregationExp(const Dialect& /*d*/, std::string_view column, const SelectField& field) {
  if (!field.Option) return Error::Plain("无聚合配置");
  // Upper-cased so that "sum" and "SUM" are alike. Only the names compared below get into the SQL;
  // another one ends in the error at the bottom.
  const std::string agg = Upper(field.Option->Aggregator);
  // COUNT over "*" is the one case that needs no column; Distinct is not looked at for it.
  const bool count_all = agg == "COUNT" && field.Name == "*";
  if (!count_all && column.empty()) return Error::Plain("未设置聚合字段表达式");
  if (agg == "AVG" || agg == "SUM" || agg == "MAX" || agg == "MIN" || agg == "LAST" || agg == "FIRST")
    return fmt::format("{}({})", agg, column);
  if (agg == "COUNT") {
    if (count_all) return std::string("COUNT(*)");
    if (field.Option->Distinct) return fmt::format("COUNT(DISTINCT({}))", column);
    return fmt::format("COUNT({})", column);
  }
  return Error::Plain(fmt::format("无法处理的聚合函数: {}", field.Option->Aggregator));
}

Result<std::vector<std::string>> HavingExp(const ExprEnv& env, const std::vector<SelectField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (!f.Option || !f.Option->Filter) continue;
    // The condition repeats the whole aggregate: a sum over x with kGt and 10 gives "(SUM(x) >
    // 10)". An aggregate that cannot be built ends the call, while a refused filter only drops its
    // own condition.
    DS_ASSIGN_OR_RETURN(std::string agg, AggregationExp(env.dialect, f.AliasExpression, f));
    auto c = FilterExpression(env, agg, *f.Option->Filter);
    if (c.ok()) out.push_back(std::move(c).value());
  }
  return out;
}

}  // namespace ds::sql
