/*
 * Composes the SELECT text of one dataset and of its preview. ToSelectDataset turns a table, SQL,
 * built-in or union dataset into a SelectStmt; for a union, UnionView and Dft walk the tree, add
 * one JOIN per child and call ToSelectDataset again for the dataset at each node. Along the way
 * fields_ records which view and column stand at each union position. PreviewSQLSQ reads that
 * record to set table aliases, so the dataset must be composed before aliases are set, and aliases
 * set before computed expressions are expanded. Paging is applied to the outer statement just
 * before Render writes it in the dialect's syntax.
 */
#include "sql/gqb.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "dataset/json_util.h"
#include "sql/filter.h"

namespace ds::sql {
namespace {

using dataset::DatasetField;
using dataset::FullDsInfo;
using dataset::Lower;

// Unions nest datasets; a configuration that names itself (directly or through others) would
// otherwise recurse without end.
constexpr int kMaxUnionDepth = 32;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A semicolon left at the end would break the statement once it stands in parentheses as a derived
// table. Blanks go in the same pass, so "select 1 ; ;" shrinks to "select 1".
std::string_view TrimBlanksAndSemicolons(std::string_view s) {
  auto drop = [](char c) { return c == ' ' || c == ';'; };
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// The result points into info.Fields, so it is valid only while that dataset lives; null means no
// field has the id.
const DatasetField* FieldById(const FullDsInfo& info, const std::string& id) {
  for (const auto& f : info.Fields)
    if (f.ID == id) return &f;
  return nullptr;
}

// The cast matters: std::isxdigit is undefined for a negative char, which bytes of non-ASCII text
// can be.
bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Matches "[" 8-4-4-4-12 hex digits "]" at s[i].
bool BracketedIdAt(std::string_view s, size_t i) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  // 32 digits and 4 hyphens make 36 characters, 38 with the brackets, so the closing bracket sits
  // at i + 37. Testing the length first keeps the later indexes in range.
  if (i + 38 > s.size() || s[i] != '[' || s[i + 37] != ']') return false;
  size_t p = i + 1;
  for (int g = 0; g < 5; ++g) {
    for (int k = 0; k < kGroups[g]; ++k, ++p)
      if (!IsHex(s[p])) return false;
    // Only the first four groups are followed by a hyphen, and p++ steps over it; the last group
    // ends at the bracket tested above.
    if (g < 4 && s[p++] != '-') return false;
  }
  return true;
}

// Number of UnionView and Dft calls open on this thread. It bounds the recursion and also tells
// ToSelectDataset whether it runs at the top level, so it has to return to 0 after each statement.
thread_local int t_union_depth = 0;

// Restores the depth on early error returns too; a count left above 0 would keep later statements
// from clearing fields_.
struct DepthGuard {
  DepthGuard() { ++t_union_depth; }
  ~DepthGuard() { --t_union_depth; }
};

}  // namespace

std::string SelectStmt::Render(const Dialect& d) const {
  const bool mssql = d.Conv() == Convention::kSQLServer;
  // A missing offset and an offset of 0 are treated alike: neither writes an OFFSET clause.
  const uint64_t off = offset.value_or(0);
  std::string out = "SELECT ";
  // SQL Server refuses TOP together with OFFSET in one query, so each serves its own case. Limit
  // 10 alone gives TOP (10); limit 10 with offset 20 gives OFFSET 20 ROWS FETCH FIRST 10 ROWS
  // ONLY.
  if (mssql && limit && off == 0) out += fmt::format(" TOP ({}) ", *limit);
  if (columns.empty()) {
    out += "*";
  } else {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ", ";
      out += columns[i];
    }
  }
  out += " FROM ";
  out += from;
  auto list = [&](const char* kw, const std::vector<std::string>& items, const char* sep) {
    if (items.empty()) return;
    out += kw;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += sep;
      out += items[i];
    }
  };
  if (!where.empty()) out += " WHERE " + JoinConditions(where, "AND");
  list(" GROUP BY ", group_by, ", ");
  if (!having.empty()) out += " HAVING " + JoinConditions(having, "AND");
  list(" ORDER BY ", order_by, ", ");
  if (mssql) {
    if (off > 0) {
      // The server takes OFFSET only after an ORDER BY: without one of its own the page is ordered by
      // the first column, so it is still the page asked for and pages follow each other.
      if (order_by.empty()) out += " ORDER BY 1";
      out += fmt::format(" OFFSET {} ROWS", off);
      if (limit) out += fmt::format(" FETCH FIRST {} ROWS ONLY", *limit);
    }
    return out;
  }
  // Tests presence, not value: a limit of 0 still writes LIMIT 0.
  if (limit) {
    out += fmt::format(" LIMIT {}", *limit);
  } else if (off > 0 && d.Name() != "postgres") {
    // MySQL, MariaDB and SQLite take OFFSET only after a LIMIT: use each one's "no limit".
    out += d.Name() == "sqlite3" ? " LIMIT -1" : " LIMIT 18446744073709551615";
  }
  if (off > 0) out += fmt::format(" OFFSET {}", off);
  return out;
}

// The result runs parallel to names, repeats included. Fields are searched before the star rule
// applies, so a field really called "*" yields its own index rather than -1.
Result<std::vector<int>> FindIdxByOriginalNameOrId(const std::vector<std::string>& names,
                                                   const std::vector<DatasetField>& fields, bool allow_star) {
  std::vector<int> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    int found = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].OriginalName == name || fields[i].ID == name) {
        found = static_cast<int>(i);
        break;
      }
    }
    if (found < 0 && !(allow_star && name == "*"))
      return Error::Plain(fmt::format("field not matched: [{}]", name));
    out.push_back(found);
  }
  return out;
}

// A schema without a table is ignored, since it could not qualify a column by itself.
std::string ToCol(const Dialect& d, const DatasetField& f, std::string_view table, std::string_view schema) {
  std::string out;
  if (!schema.empty() && !table.empty()) out = d.Quote(schema) + ".";
  if (!table.empty()) out += d.Quote(table) + ".";
  return out + d.Quote(f.OriginalName);
}

std::string ToAliasedCol(const Dialect& d, const DatasetField& f, std::string_view table,
                         std::string_view schema) {
  return ToCol(d, f, table, schema) + " AS " + d.Quote(f.Name);
}

Result<GQB> GQB::ForDialect(std::string_view dialect_name, std::vector<FullDsInfo> infos,
                            std::shared_ptr<const Clock> clock) {
  // The builder keeps this bare pointer, so the dialect must outlive it.
  const Dialect* d = FindDialect(dialect_name);
  if (d == nullptr) return Error::Plain(fmt::format("unknown dialect: {}", dialect_name));
  GQB q(d, std::move(clock));
  q.SetDsInfo(std::move(infos));
  return q;
}

// Replaces whatever was entered before. Each dataset is held once and shared by its map entries,
// while infos_ keeps the caller's order, which UnionInfo depends on.
void GQB::SetDsInfo(std::vector<FullDsInfo> infos) {
  infos_.clear();
  info_map_.clear();
  for (auto& i : infos) {
    auto p = std::make_shared<const FullDsInfo>(std::move(i));
    infos_.push_back(p);
    info_map_[p->ID] = p;
    for (const auto& f : p->Fields) info_map_[f.ID] = p;
  }
}

void GQB::ApplyPaging(SelectStmt& s, const dataset::Paging& paging) const {
  // Pages count from 0: page 2 of size 50 skips 100 rows, and page 0 leaves the offset unset. The
  // limit comes from its own member, not from size.
  if (paging.page != 0) s.offset = paging.page * paging.size;
  if (paging.limit) s.limit = *paging.limit;
}

Result<SqlText> GQB::CreateDsSQL(const dataset::ProviderTask& task, const dataset::Paging& paging) {
  DS_ASSIGN_OR_RETURN(SelectStmt s, ToSelectDataset(task));
  ApplyPaging(s, paging);
  return SqlText{s.Render(*dialect_), {}};
}

Result<SelectStmt> GQB::ToSelectDataset(const dataset::ProviderTask& task) {
  if (task.ViewName.empty()) return Error::Plain("viewName不能为空");
  // Each top-level statement starts a new union column list (a builder may serve several).
  if (t_union_depth == 0) fields_.clear();
  const Dialect& d = *dialect_;
  const std::string& kind = task.DatasetType;
  if (kind == "table") {
    SelectStmt s;
    s.from = (schema_.empty() ? "" : d.Quote(schema_) + ".") + d.Quote(task.Config.Table) + " AS " +
             d.Quote(task.ViewName);
    // Without allowed columns the list stays empty, which Render writes as "*".
    for (const auto& c : task.Config.Restrict.AllowedCols) s.columns.push_back(d.Qualified(task.ViewName, c));
    return s;
  }
  if (kind == "sql") {
    SelectStmt s;
    // Outer whitespace goes first, so that a line break after the final semicolon does not shield
    // it from the second trim.
    s.from = "(" + std::string(TrimBlanksAndSemicolons(TrimSpace(task.Config.Sql))) + ")  AS " +
             d.Quote(task.ViewName);
    return s;
  }
  if (kind == "builtin") return ToSelectDataset(task.Builtin2Table());
  if (kind == "union") {
    if (!task.Config.Union) return Error::Plain("start dataset not found:");
    return UnionView(*task.Config.Union);
  }
  return Error::Plain(fmt::format("unsupported dataset type: {}", kind));
}

// Uses the root dataset's own FROM as the start of the join chain and swaps its column list for
// the fields chosen in the union. Those columns and fields_ grow in step, root first and then
// children depth-first: with two root fields, the first field of the first child has position 2.
Result<SelectStmt> GQB::UnionView(const dataset::UnionConfig& root) {
  if (t_union_depth >= kMaxUnionDepth) return Error::Plain("union datasets nested too deep: " + root.Dataset);
  // Has to exist before the nested ToSelectDataset call, which would otherwise see depth 0 and
  // clear the entries gathered so far.
  DepthGuard guard;
  auto it = info_map_.find(root.Dataset);
  if (it == info_map_.end()) return Error::Plain("start dataset not found:" + root.Dataset);
  const auto info = it->second;
  // Columns a nested union adds for itself are replaced below, so they leave no entries.
  const size_t mark = fields_.size();
  auto base = ToSelectDataset(*info);
  // Runs before the error check, so a failed nested dataset leaves no entries behind either.
  fields_.resize(mark);
  if (!base.ok()) return base.error();
  SelectStmt stmt = std::move(base).value();
  std::vector<std::string> columns;
  for (const auto& id : root.Fields) {
    const DatasetField* f = FieldById(*info, id);
    if (!f) return Error::Plain(fmt::format("field not found: {}", id));
    columns.push_back(dialect_->Qualified(info->ViewName, f->OriginalName));
    fields_.push_back({info->ViewName, f->OriginalName});
  }
  for (const auto& child : root.Children) DS_RETURN_IF_ERROR(Dft(child, *info, stmt, columns));
  stmt.columns = std::move(columns);
  return stmt;
}

// Joins one child to the statement and then descends into its children. The child is rendered as a
// complete subquery under its view name, and the ON clause refers to both sides by view name.
Status GQB::Dft(const dataset::UnionConfig& node, const FullDsInfo& parent, SelectStmt& stmt,
                std::vector<std::string>& columns) {
  if (t_union_depth >= kMaxUnionDepth) return Error::Plain("union datasets nested too deep: " + node.Dataset);
  DepthGuard guard;
  const Dialect& d = *dialect_;
  auto it = info_map_.find(node.Dataset);
  if (it == info_map_.end()) return Error::Plain("child dataset not found:" + node.Dataset);
  const auto child = it->second;
  const size_t mark = fields_.size();
  auto sub = ToSelectDataset(*child);
  fields_.resize(mark);
  if (!sub.ok()) return sub.error();
  const std::string source = "(" + sub->Render(d) + ") AS " + d.Quote(child->ViewName);
  for (const auto& id : node.Fields) {
    const DatasetField* f = FieldById(*child, id);
    if (!f) return Error::Plain(fmt::format("field not found: {}", id));
    columns.push_back(d.Qualified(child->ViewName, f->OriginalName));
    fields_.push_back({child->ViewName, f->OriginalName});
  }
  if (!node.Rel2Parent || node.Rel2Parent->fields.empty())
    return Error::Plain(fmt::format("no fields definded in relation: child={}", child->Name));
  // Keyed by the parent column: a second pair on the same parent column replaces the first.
  std::map<std::string, std::string> pairs;
  // parentField is looked up in the direct parent and childField in this child, so a relation
  // cannot reach past one level of the tree.
  for (const auto& rel : node.Rel2Parent->fields) {
    const DatasetField* pf = FieldById(parent, rel.parentField);
    if (!pf) return Error::Plain(fmt::format("field not found: {}", rel.parentField));
    const DatasetField* cf = FieldById(*child, rel.childField);
    if (!cf) return Error::Plain(fmt::format("field not found: {}", rel.childField));
    pairs[parent.ViewName + "." + pf->OriginalName] = "(" + d.Qualified(parent.ViewName, pf->OriginalName) +
                                                      " = " + d.Qualified(child->ViewName, cf->OriginalName) +
                                                      ")";
  }
  std::vector<std::string> conds;
  // The map hands the pairs over sorted by parent column, so the text does not depend on the order
  // of the configured relations.
  for (auto& [k, v] : pairs) conds.push_back(std::move(v));
  // Case is ignored, so "LEFT" works like "left"; a type other than the three below is an error
  // rather than a default join.
  const std::string jt = Lower(node.Rel2Parent->joinType);
  const char* join;
  if (jt == "left") {
    join = " LEFT JOIN ";
  } else if (jt == "inner") {
    join = " INNER JOIN ";
  } else if (jt == "right") {
    join = " RIGHT JOIN ";
  } else {
    return Error::Plain(fmt::format("unsupported relation type: {}", node.Rel2Parent->joinType));
  }
  // The join is appended before the grandchildren are visited because their ON clauses name this
  // child's alias, which must already stand to their left.
  stmt.from += join + source + " ON " + JoinConditions(conds, "AND");
  for (const auto& grandchild : node.Children) DS_RETURN_IF_ERROR(Dft(grandchild, *child, stmt, columns));
  return Ok();
}

// Position and column name must both agree. If ColIndex 3 points at an entry for another column,
// the answer is "" rather than the wrong table.
std::string GQB::FindViewName(const DatasetField& f) const {
  if (f.Calculated || f.ColIndex < 0 || static_cast<size_t>(f.ColIndex) >= fields_.size()) return "";
  const auto& ref = fields_[static_cast<size_t>(f.ColIndex)];
  return ref.column == f.OriginalName ? ref.table : "";
}

// An empty fields_ means no union columns were recorded, and the aliases the caller supplied stay.
// Otherwise each alias is overwritten, with "" for computed fields.
void GQB::SetFieldAliases(std::vector<DatasetField>& fields) const {
  if (fields_.empty()) return;
  for (auto& f : fields) f.T = FindViewName(f);
}

// Works in two passes: each known bracketed id becomes a placeholder and its column joins refs,
// then the placeholders are filled in order. SUM([id]) turns into SUM(?) and then
// SUM(«T».«price»). An id that matches no field keeps its bracketed text. The aliases in f.T must
// be set beforehand.
std::string GQB::CalcFieldAsLiteral(const DatasetField& calc, const std::vector<DatasetField>& fields) const {
  std::string exp;
  for (char c : TrimSpace(calc.OriginalName))
    if (c != '\t' && c != '\r' && c != '\n') exp += c;
  std::vector<std::string> refs;
  std::string work = exp;
  for (size_t i = 0; i < exp.size(); ++i) {
    if (!BracketedIdAt(exp, i)) continue;
    const std::string bracketed = exp.substr(i, 38);
    const std::string id = bracketed.substr(1, 36);
    for (const auto& f : fields) {
      if (f.ID != id) continue;
      // Earlier occurrences of the same id are already replaced, so the first one found is the one
      // at hand, and refs stays in reading order.
      const size_t at = work.find(bracketed);
      if (at != std::string::npos) work.replace(at, bracketed.size(), "?");
      refs.push_back(dialect_->Qualified(f.T, f.OriginalName));
      break;
    }
    // Together with the loop's ++i this skips all 38 characters of the id.
    i += 37;
  }
  if (refs.empty()) return exp;
  std::string out;
  size_t next = 0;
  for (char c : work) {
    if (c == '?' && next < refs.size()) {
      out += refs[next++];
    } else {
      out += c;
    }
  }
  return out;
}

// Reads the aliases of the other fields, so it belongs after they are set.
void GQB::UpdateFieldLiteral(std::vector<DatasetField>& fields) const {
  for (auto& f : fields)
    if (f.Calculated) f.LiteralExp = CalcFieldAsLiteral(f, fields);
}

Result<SqlText> GQB::PreviewSQLSQ(std::string_view /*alias*/, const dataset::ProviderTask& task,
                                  std::vector<DatasetField>& fields, const dataset::Paging& paging) {
  if (fields.empty()) return Error::Plain("no fields");
  DS_ASSIGN_OR_RETURN(SelectStmt s, ToSelectDataset(task));
  // Orders the output columns; fields with equal ColIndex keep the caller's order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const DatasetField& a, const DatasetField& b) { return a.ColIndex < b.ColIndex; });
  SetFieldAliases(fields);
  std::vector<std::string> columns;
  // Unchecked fields are left out of the output but can still be referenced by computed ones. If
  // none is checked, the empty list renders as "*".
  for (const auto& f : fields) {
    if (!f.Checked) continue;
    const std::string expr =
        f.Calculated ? CalcFieldAsLiteral(f, fields) : dialect_->Qualified(f.T, f.OriginalName);
    columns.push_back(expr + " AS " + dialect_->Quote(f.Name));
  }
  s.columns = std::move(columns);
  ApplyPaging(s, paging);
  return SqlText{s.Render(*dialect_), {}};
}

// The first dataset that is not a union, names a data source and has a legal mode speaks for all;
// found stays false if there is none.
UnionSource GQB::UnionInfo() const {
  for (const auto& info : infos_) {
    if (Lower(info->DatasetType) != "union" && !info->DataSourceID.empty() &&
        info->Mode != model::SYNC_Illegal)
      return UnionSource{info->Mode, info->DataSourceID, true};
  }
  return UnionSource{};
}

}  // namespace ds::sql
