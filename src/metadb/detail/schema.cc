/*
 * Compares a table's declaration with the database's own catalog and issues the DDL that closes
 * the gap. The readers bring the catalog queries of the three dialects into one form, and the
 * builders below them render columns, keys and indexes. MigrateTable reads the columns first: none
 * means CreateTableFromDef, otherwise it adds or alters columns and then adds indexes, since an
 * index needs its column. EnsureUniqueKeys is a separate path that handles unique keys alone and
 * reports duplicate values as data. Both paths accept certain error texts as success, because
 * another process may run the same DDL at the same time.
 */
#include "metadb/detail/schema.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace ds::metadb::detail {
namespace {

// One column as the catalog reports it, in the same form for each dialect.
struct ColumnInfo {
  std::string name;
  std::string data_type;  // lower case
  // Character limit; 0 when the catalog gives NULL, and on SQLite, where the query selects a
  // constant 0.
  int64_t size = 0;
  bool nullable = true;
};

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
  // the cast through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// NULL and the kinds not tested here become an empty string, so a caller cannot tell NULL from
// empty text.
std::string Text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return {};
}
// Accepts a number in whichever form the driver delivers it. Text that does not start with a
// number, NULL and the remaining kinds give 0; a double loses its fraction.
int64_t Int(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

// Each dialect's query must select name, type, size and a YES/NO nullability in this order,
// because the loop reads them by position. A missing table yields no rows rather than an error,
// and callers use the empty result as "no table".
Result<std::vector<ColumnInfo>> ReadColumns(Backend& b, const Ctx& ctx, Session* tx,
                                            const std::string& project, const std::string& table) {
  Sql q;
  switch (b.dialect()) {
    case Dialect::kMySQL:
      q.Raw(
           "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE FROM "
           "information_schema.COLUMNS "
           "WHERE TABLE_SCHEMA = ")
          .Param(project)
          .Raw(" AND TABLE_NAME = ")
          .Param(table)
          .Raw(" ORDER BY ORDINAL_POSITION");
      break;
    case Dialect::kPostgres:
      q.Raw(
           "SELECT column_name, data_type, character_maximum_length, is_nullable FROM "
           "information_schema.columns "
           "WHERE table_schema = ")
          .Param(project)
          .Raw(" AND table_name = ")
          .Param(table)
          .Raw(" ORDER BY ordinal_position");
      break;
    case Dialect::kSQLite:
      // The constant 0 and the CASE fill the same four positions as the other dialects. The
      // project is not used, just as QualifiedTable leaves it out on SQLite.
      q.Raw(
           "SELECT name, type, 0, CASE WHEN \"notnull\" = 0 THEN 'YES' ELSE 'NO' END FROM pragma_table_info(")
          .Param(table)
          .Raw(")");
      break;
  }
  DS_ASSIGN_OR_RETURN(auto res, b.Query(ctx, project, tx, q));
  std::vector<ColumnInfo> out;
  for (const auto& r : res.rows) {
    ColumnInfo c;
    c.name = Text(r[0]);
    c.data_type = Lower(Text(r[1]));
    c.size = Int(r[2]);
    c.nullable = Text(r[3]) != "NO";
    out.push_back(std::move(c));
  }
  return out;
}

// The names are matched against IndexName in MigrateTable. MySQL lists one row per indexed column,
// so DISTINCT folds a multi-column index into one name.
Result<std::set<std::string>> ReadIndexNames(Backend& b, const Ctx& ctx, Session* tx,
                                             const std::string& project, const std::string& table) {
  Sql q;
  switch (b.dialect()) {
    case Dialect::kMySQL:
      q.Raw("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ")
          .Param(project)
          .Raw(" AND TABLE_NAME = ")
          .Param(table);
      break;
    case Dialect::kPostgres:
      q.Raw("SELECT indexname FROM pg_indexes WHERE schemaname = ")
          .Param(project)
          .Raw(" AND tablename = ")
          .Param(table);
      break;
    case Dialect::kSQLite:
      q.Raw("SELECT name FROM pragma_index_list(").Param(table).Raw(")");
      break;
  }
  DS_ASSIGN_OR_RETURN(auto res, b.Query(ctx, project, tx, q));
  std::set<std::string> out;
  for (const auto& r : res.rows) out.insert(Text(r[0]));
  return out;
}

// The columns that a single-column unique index (or the primary key) covers, whatever its name:
// SQLite names the index of an inline constraint itself.
Result<std::set<std::string>> ReadUniqueColumns(Backend& b, const Ctx& ctx, Session* tx,
                                                const std::string& project, const std::string& table) {
  Sql q;
  switch (b.dialect()) {
    case Dialect::kMySQL:
      // STATISTICS has one row per index column, so COUNT(*) = 1 keeps the single-column indexes
      // and MAX just picks their only name. A unique index on (a, b) forms a group of 2 and is
      // dropped: it does not make a unique on its own.
      q.Raw(
           "SELECT MAX(COLUMN_NAME) FROM information_schema.STATISTICS WHERE NON_UNIQUE = 0 AND "
           "TABLE_SCHEMA = ")
          .Param(project)
          .Raw(" AND TABLE_NAME = ")
          .Param(table)
          .Raw(" GROUP BY INDEX_NAME HAVING COUNT(*) = 1");
      break;
    case Dialect::kPostgres:
      // With indnatts = 1, indkey[0] is the whole key. An index on an expression has 0 there,
      // which matches no attribute, so the join drops it. Partial indexes are excluded because
      // they guard only some of the rows.
      q.Raw(
           "SELECT a.attname FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid "
           "JOIN pg_namespace n ON n.oid = t.relnamespace "
           "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ix.indkey[0] "
           "WHERE ix.indisunique AND ix.indnatts = 1 AND ix.indpred IS NULL AND n.nspname = ")
          .Param(project)
          .Raw(" AND t.relname = ")
          .Param(table);
      break;
    case Dialect::kSQLite:
      q.Raw("SELECT MAX(ii.name) FROM pragma_index_list(")
          .Param(table)
          .Raw(
              ") il, pragma_index_info(il.name) ii WHERE il.\"unique\" = 1 AND il.partial = 0 "
              "GROUP BY il.name HAVING COUNT(*) = 1");
      break;
  }
  DS_ASSIGN_OR_RETURN(auto res, b.Query(ctx, project, tx, q));
  std::set<std::string> out;
  for (const auto& r : res.rows) out.insert(Text(r[0]));
  return out;
}

// Family and size of a reported column type, comparable with a declaration.
struct TypeShape {
  ColumnType type;
  // Length limit of a text column; 0 for unlimited text and for the other families.
  int64_t size;
};

// An empty result means "cannot compare", and MigrateTable then leaves the column as it is, its
// nullability included.
std::optional<TypeShape> ShapeOf(Dialect d, const ColumnInfo& c) {
  const std::string& t = c.data_type;
  if (d == Dialect::kSQLite) return std::nullopt;  // SQLite cannot change a column; nothing to compare
  // MySQL says "varchar", PostgreSQL "character varying". A varchar(64) becomes {kText, 64}, so a
  // declared size of 128 counts as a difference.
  if (t == "varchar" || t == "character varying") return TypeShape{ColumnType::kText, c.size};
  if (t == "text" || t == "longtext" || t == "mediumtext" || t == "tinytext")
    return TypeShape{ColumnType::kText, 0};
  // MySQL stores BOOLEAN as tinyint and reports it so. Without "tinyint" here a declared bool
  // would look changed at each migration.
  if (t == "boolean" || t == "tinyint") return TypeShape{ColumnType::kBool, 0};
  if (t == "bigint" || t == "int" || t == "integer" || t == "smallint") return TypeShape{ColumnType::kInt, 0};
  if (t == "double" || t == "double precision" || t == "float" || t == "real" || t == "numeric" ||
      t == "decimal")
    return TypeShape{ColumnType::kFloat, 0};
  // PostgreSQL reports timestamptz as "timestamp with time zone"; the prefix also matches
  // "timestamp without time zone".
  if (t == "datetime" || t == "timestamp" || t.starts_with("timestamp with"))
    return TypeShape{ColumnType::kTime, 0};
  return std::nullopt;
}

// Table "users" with a unique column "email" gives "uni_users_email". MigrateTable finds existing
// indexes by this name, so a changed pattern would make it build the plain indexes a second time.
std::string IndexName(const TableDef& t, const Column& c) {
  return (c.unique ? "uni_" : "idx_") + t.name() + "_" + c.name;
}

// A primary key already has its own index, so a unique or indexed flag on it adds nothing.
bool NeedsIndex(const Column& c) {
  return !c.primary_key && (c.unique || c.indexed);
}

// A unique key written into CREATE TABLE itself, so that the table never exists without it: rows
// inserted by a concurrent request between a CREATE TABLE and a later CREATE UNIQUE INDEX would
// otherwise break the index and leave the table unprotected.
std::string InlineUniqueKey(Dialect d, const TableDef& t, const Column& c) {
  // On PostgreSQL the constraint's name is also its index's name, so ReadIndexNames finds it
  // later. On SQLite it is not, and ReadUniqueColumns has to find the key by column.
  if (d == Dialect::kMySQL)
    return "UNIQUE KEY " + QuoteIdent(d, IndexName(t, c)) + " (" + QuoteIdent(d, c.name) + ")";
  return "CONSTRAINT " + QuoteIdent(d, IndexName(t, c)) + " UNIQUE (" + QuoteIdent(d, c.name) + ")";
}

// The index name has no project in front: PostgreSQL puts an index into the schema of its table.
// On MySQL the statement fails when the index exists, so callers must accept error 1061 (duplicate
// key name).
Sql IndexSql(Dialect d, const std::string& project, const TableDef& t, const Column& c) {
  Sql s(c.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
  if (d != Dialect::kMySQL) s.Raw("IF NOT EXISTS ");
  s.Raw(QuoteIdent(d, IndexName(t, c))).Raw(" ON ").Raw(QualifiedTable(d, project, t.name()));
  s.Raw("(").Raw(QuoteIdent(d, c.name)).Raw(")");
  return s;
}

// Renders one column for CREATE TABLE, ADD COLUMN or MODIFY COLUMN; for_add is true only for ADD
// COLUMN. Key membership is left out, since CreateTableFromDef writes the keys as separate
// clauses.
std::string ColumnDdl(Dialect d, const Column& c, bool for_add) {
  std::string s = QuoteIdent(d, c.name) + " " + ColumnSqlType(d, c);
  if (c.not_null) {
    s += " NOT NULL";
    // Existing rows need a value when a NOT NULL column is added.
    if (for_add && d != Dialect::kMySQL) {
      // MySQL fills existing rows with the type's implicit default, such as '' or 0, by itself;
      // PostgreSQL and SQLite need it spelled out.
      switch (c.type) {
        case ColumnType::kText:
          s += " DEFAULT ''";
          break;
        case ColumnType::kBool:
          s += " DEFAULT false";
          break;
        case ColumnType::kInt:
        case ColumnType::kFloat:
          s += " DEFAULT 0";
          break;
        case ColumnType::kTime:
          break;
      }
    }
  }
  // MySQL keeps the comment in the column definition, so a MODIFY COLUMN without it would erase
  // it. PostgreSQL takes it through CommentOn.
  if (d == Dialect::kMySQL && !c.comment.empty()) s += " COMMENT " + QuoteLiteral(d, c.comment);
  return s;
}

// Does nothing outside PostgreSQL or for an empty comment, so callers need no check. The text goes
// in as a quoted literal because COMMENT ON accepts no bound parameters.
Status CommentOn(Backend& b, const Ctx& ctx, Session* tx, const std::string& project, const TableDef& t,
                 const Column& c) {
  if (b.dialect() != Dialect::kPostgres || c.comment.empty()) return Ok();
  Sql s("COMMENT ON COLUMN ");
  s.Raw(QualifiedTable(b.dialect(), project, t.name()) + "." + QuoteIdent(b.dialect(), c.name) + " IS " +
        QuoteLiteral(b.dialect(), c.comment));
  DS_ASSIGN_OR_RETURN(auto n, b.Exec(ctx, project, tx, s));
  (void)n;
  return Ok();
}

}  // namespace

Result<bool> TableExists(Backend& b, const Ctx& ctx, Session* tx, const std::string& project,
                         const TableDef& t) {
  DS_ASSIGN_OR_RETURN(auto cols, ReadColumns(b, ctx, tx, project, t.name()));
  return !cols.empty();
}

// IF NOT EXISTS lets two concurrent creators both pass the first statement; the index step below
// has to tolerate the same race.
Status CreateTableFromDef(Backend& b, const Ctx& ctx, Session* tx, const std::string& project,
                          const TableDef& t) {
  const Dialect d = b.dialect();
  Sql s("CREATE TABLE IF NOT EXISTS ");
  s.Raw(QualifiedTable(d, project, t.name())).Raw(" (");
  std::vector<std::string> pk;
  for (size_t i = 0; i < t.columns().size(); ++i) {
    const Column& c = t.columns()[i];
    if (i > 0) s.Raw(",");
    // No DEFAULT is needed here, as a new table has no rows to fill.
    s.Raw(ColumnDdl(d, c, false));
    if (c.primary_key) pk.push_back(QuoteIdent(d, c.name));
  }
  // One table-level clause allows a key of several columns: a and b give ",PRIMARY KEY (a,b)",
  // each name quoted. PRIMARY KEY on two separate columns would be refused.
  if (!pk.empty()) {
    s.Raw(",PRIMARY KEY (");
    for (size_t i = 0; i < pk.size(); ++i) s.Raw(i ? "," : "").Raw(pk[i]);
    s.Raw(")");
  }
  for (const auto& c : t.columns()) {
    if (c.unique && !c.primary_key) s.Raw(",").Raw(InlineUniqueKey(d, t, c));
  }
  s.Raw(")");
  // utf8mb4 holds all of Unicode, four-byte characters included; without the clause the table
  // takes the database's default character set.
  if (d == Dialect::kMySQL) s.Raw(" DEFAULT CHARSET=utf8mb4");
  DS_ASSIGN_OR_RETURN(auto n, b.Exec(ctx, project, tx, s));
  (void)n;
  for (const auto& c : t.columns()) {
    // Unique keys are already part of the CREATE TABLE above, so only plain indexes remain.
    if (NeedsIndex(c) && !c.unique) {
      auto r = b.Exec(ctx, project, tx, IndexSql(d, project, t, c));
      // Here IF NOT EXISTS already covers an index that is present, so an error is a real one.
      if (!r.ok() && d != Dialect::kMySQL) return r.error();
      // MySQL has no IF NOT EXISTS for indexes: a concurrent creator may have added it already.
      if (!r.ok() && r.error().Text().find("Error 1061") == std::string::npos) return r.error();
    }
    DS_RETURN_IF_ERROR(CommentOn(b, ctx, tx, project, t, c));
  }
  return Ok();
}

// Stops at the first error. A later run can continue, because each step first looks at what the
// table already has.
Status MigrateTable(Backend& b, const Ctx& ctx, Session* tx, const std::string& project, const TableDef& t) {
  const Dialect d = b.dialect();
  DS_ASSIGN_OR_RETURN(auto cols, ReadColumns(b, ctx, tx, project, t.name()));
  if (cols.empty()) return CreateTableFromDef(b, ctx, tx, project, t);
  const std::string table = QualifiedTable(d, project, t.name());
  for (const auto& c : t.columns()) {
    // Points into cols, which must therefore stay unchanged while the loop runs. Names are
    // compared exactly, case included.
    const ColumnInfo* have = nullptr;
    for (const auto& ci : cols)
      if (ci.name == c.name) have = &ci;
    if (!have) {
      Sql s("ALTER TABLE ");
      s.Raw(table).Raw(" ADD COLUMN ").Raw(ColumnDdl(d, c, true));
      // The three texts accepted below are how MySQL, PostgreSQL and SQLite word an existing
      // column.
      auto r = b.Exec(ctx, project, tx, s);
      // A concurrent repair may have added it in the meantime.
      if (!r.ok() && r.error().Text().find("Duplicate column") == std::string::npos &&
          r.error().Text().find("already exists") == std::string::npos &&
          r.error().Text().find("duplicate column") == std::string::npos)
        return r.error();
      DS_RETURN_IF_ERROR(CommentOn(b, ctx, tx, project, t, c));
      // The column was just added from its declaration, so there is nothing to compare.
      continue;
    }
    auto shape = ShapeOf(d, *have);
    if (!shape) continue;
    // Size counts for text only. An existing varchar(64) against a declared 128 differs; "text"
    // against a declared 0 does not.
    const bool type_differs =
        shape->type != c.type || (c.type == ColumnType::kText && shape->size != static_cast<int64_t>(c.size));
    // The two flags have opposite meanings, so equal values are the mismatch: nullable = true with
    // not_null = true needs a change. A primary key is NOT NULL by itself, whatever the
    // declaration says.
    const bool null_differs = have->nullable == c.not_null && !c.primary_key;
    if (!type_differs && !null_differs) continue;
    if (d == Dialect::kMySQL) {
      // MODIFY COLUMN restates the whole definition, so one statement settles type, nullability
      // and comment.
      Sql s("ALTER TABLE ");
      s.Raw(table).Raw(" MODIFY COLUMN ").Raw(ColumnDdl(d, c, false));
      DS_ASSIGN_OR_RETURN(auto n, b.Exec(ctx, project, tx, s));
      (void)n;
    } else {
      const std::string col = QuoteIdent(d, c.name);
      if (type_differs) {
        const std::string type = ColumnSqlType(d, c);
        Sql s("ALTER TABLE ");
        // USING gives an explicit cast, which PostgreSQL requires where no automatic one exists,
        // as from text to bigint. A value that cannot be cast fails the statement and ends the
        // migration.
        s.Raw(table).Raw(" ALTER COLUMN " + col + " TYPE " + type + " USING " + col + "::" + type);
        DS_ASSIGN_OR_RETURN(auto n, b.Exec(ctx, project, tx, s));
        (void)n;
      }
      if (null_differs) {
        Sql s("ALTER TABLE ");
        // PostgreSQL refuses SET NOT NULL while the column holds a NULL, and that error is
        // returned.
        s.Raw(table).Raw(" ALTER COLUMN " + col + (c.not_null ? " SET NOT NULL" : " DROP NOT NULL"));
        DS_ASSIGN_OR_RETURN(auto n, b.Exec(ctx, project, tx, s));
        (void)n;
      }
    }
  }
  DS_ASSIGN_OR_RETURN(auto indexes, ReadIndexNames(b, ctx, tx, project, t.name()));
  DS_ASSIGN_OR_RETURN(auto unique, ReadUniqueColumns(b, ctx, tx, project, t.name()));
  for (const auto& c : t.columns()) {
    if (!NeedsIndex(c) || indexes.count(IndexName(t, c))) continue;
    // A key that SQLite named itself is missed by the name test above; without this line the
    // column would get a second unique index.
    if (c.unique && unique.count(c.name)) continue;
    auto r = b.Exec(ctx, project, tx, IndexSql(d, project, t, c));
    if (!r.ok() && r.error().Text().find("Error 1061") == std::string::npos) return r.error();
  }
  return Ok();
}

// Duplicates are a normal result, not an error: the returned list names them, while an error means
// that a statement failed. Each statement runs with a null session.
Result<std::vector<UniqueViolation>> EnsureUniqueKeys(Backend& b, const Ctx& ctx, const std::string& project,
                                                      const TableDef& t) {
  const Dialect d = b.dialect();
  std::vector<UniqueViolation> out;
  DS_ASSIGN_OR_RETURN(auto cols, ReadColumns(b, ctx, nullptr, project, t.name()));
  if (cols.empty()) return out;  // no table: it is created whole when first needed
  DS_ASSIGN_OR_RETURN(auto unique, ReadUniqueColumns(b, ctx, nullptr, project, t.name()));
  const std::string table = QualifiedTable(d, project, t.name());
  for (const auto& c : t.columns()) {
    if (!c.unique || c.primary_key || unique.count(c.name)) continue;
    bool present = false;
    for (const auto& ci : cols) present = present || ci.name == c.name;
    if (!present) continue;  // added with its key by the next migration of the table
    const std::string col = QuoteIdent(d, c.name);
    // NULLs are left out because a unique index accepts many of them. Values a, a, b, NULL, NULL
    // give the single row (a, 2). At most 20 values are reported for a column.
    Sql dup("SELECT " + col + ", COUNT(*) FROM " + table + " WHERE " + col + " IS NOT NULL GROUP BY " + col +
            " HAVING COUNT(*) > 1 ORDER BY " + col + " LIMIT 20");
    DS_ASSIGN_OR_RETURN(auto res, b.Query(ctx, project, nullptr, dup));
    if (!res.rows.empty()) {
      UniqueViolation v{project, t.name(), c.name, {}};
      for (const auto& r : res.rows) v.values.emplace_back(Text(r[0]), Int(r[1]));
      out.push_back(std::move(v));
      // The key is not attempted on this column, but the remaining columns still get theirs.
      continue;
    }
    // The values are unique now; the index keeps them so. A row written between the check and the
    // index makes the statement fail, and the next start finds it.
    auto r = b.Exec(ctx, project, nullptr, IndexSql(d, project, t, c));
    // Error 1061 means that the index name is already there, for instance from a concurrent start,
    // and counts as success.
    if (!r.ok() && r.error().Text().find("Error 1061") == std::string::npos) return r.error();
  }
  return out;
}

}  // namespace ds::metadb::detail
