/*
 * Maps native column type names to BITypes and gives time columns a display precision, with
 * separate rules for each database family. Every lookup first brings the name to one letter case
 * and then compares it with fixed lists, falling back to a default type or an empty precision.
 * Where a type can hold both date and time, the precision may also depend on a sample value and
 * the ts2date setting. SQLite differs: its declared names are free text, so they are searched for
 * fragments after the exact matches.
 */
#include "sql/translator.h"

#include <cctype>
#include <initializer_list>

#include "dataset/json_util.h"

namespace ds::sql {
namespace {

using dataset::Lower;
using model::BIType;

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Compares exactly, so the caller must have changed the name to the letter case used in the list.
bool In(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

// Needs the setting, a sample and a clock time of exactly 00:00:00. With ts2date on, a sample at
// 00:00:00 gives day precision and one at 00:00:01 does not; without a sample the finer precision
// stays.
bool DateLike(bool ts2date, const std::optional<TimeSample>& s) {
  return ts2date && s && s->hour == 0 && s->minute == 0 && s->second == 0;
}

}  // namespace

// Whole names are compared, in any letter case. Names in no list, such as VARCHAR or JSON, become
// FT_String.
BIType MysqlTranslator::TranslateField(std::string_view type_name) const {
  const std::string t = Upper(type_name);
  if (In(t, {"DATE", "TIME", "YEAR", "DATETIME", "TIMESTAMP"})) return model::FT_Time;
  if (In(t, {"INT", "INTEGER", "BIGINT", "SMALLINT", "MEDIUMINT"})) return model::FT_Int;
  if (In(t, {"FLOAT", "DOUBLE", "DECIMAL"})) return model::FT_Float;
  if (In(t, {"BIT", "TINYINT"})) return model::FT_Bool;
  return model::FT_String;
}

std::string MysqlTranslator::GenBITypeFmt(std::string_view type_name,
                                          const std::optional<TimeSample>& sample) const {
  const std::string t = Upper(type_name);
  if (t == "DATE") return "precision:day";
  if (t == "YEAR") return "precision:year";
  if (t == "TIME") return "precision:ms";
  // Only these two types consult the sample, since DATE, YEAR and TIME have a fixed precision.
  if (t == "DATETIME" || t == "TIMESTAMP")
    return DateLike(s_.ts2date, sample) ? "precision:day" : "precision:ms";
  return "";
}

// The lists here are in lower case, hence Lower instead of Upper.
BIType PgTranslator::TranslateField(std::string_view type_name) const {
  const std::string t = Lower(type_name);
  if (In(t, {"date", "time", "timestamp", "timestamptz"})) return model::FT_Time;
  if (In(t, {"int2", "int4", "int8", "integer", "bigint"})) return model::FT_Int;
  if (In(t, {"float4", "float8", "numeric", "money"})) return model::FT_Float;
  if (In(t, {"bool", "tinyint"})) return model::FT_Bool;
  if (t == "bytea") return model::FT_Binary;
  return model::FT_String;
}

std::string PgTranslator::GenBITypeFmt(std::string_view type_name,
                                       const std::optional<TimeSample>& sample) const {
  const std::string t = Lower(type_name);
  if (t == "date") return "precision:day";
  if (t == "time") return "precision:ms";
  if (t == "timestamp" || t == "timestamptz")
    return DateLike(s_.ts2date, sample) ? "precision:day" : "precision:ms";
  return "";
}

// TIMESTAMP is kept out of the time list because in SQL Server it holds a version counter, not a
// point in time.
BIType SqlServerTranslator::TranslateField(std::string_view type_name) const {
  const std::string t = Upper(type_name);
  if (In(t, {"DATE", "YEAR", "DATETIME", "DATETIME2", "DATETIMEOFFSET"})) return model::FT_Time;
  if (In(t, {"INT", "INTEGER", "BIGINT", "SMALLINT", "MEDIUMINT"})) return model::FT_Int;
  if (In(t, {"FLOAT", "DOUBLE", "DECIMAL", "NUMERIC", "MONEY"})) return model::FT_Float;
  if (In(t, {"BIT", "TINYINT"})) return model::FT_Bool;
  if (t == "TIMESTAMP") return model::FT_Binary;  // the row-version type
  return model::FT_String;
}

std::string SqlServerTranslator::GenBITypeFmt(std::string_view type_name,
                                              const std::optional<TimeSample>& sample) const {
  const std::string t = Upper(type_name);
  if (t == "DATE") return "precision:day";
  if (t == "YEAR") return "precision:year";
  // DATETIME stores time in steps of about 3 ms and DATETIME2 in steps of 100 ns, so the two need
  // separate answers.
  if (t == "DATETIME") return DateLike(s_.ts2date, sample) ? "precision:day" : "precision:3ms";
  if (t == "DATETIME2" || t == "DATETIMEOFFSET")
    return DateLike(s_.ts2date, sample) ? "precision:day" : "precision:100ns";
  return "";
}

BIType SqliteTranslator::TranslateField(std::string_view type_name) const {
  // Declared names carry size arguments ("VARCHAR(20)"); only the name before them counts.
  std::string t = Upper(type_name);
  // "VARCHAR (20)" is cut to "VARCHAR " and then trimmed, so the exact comparisons below still
  // work.
  if (auto p = t.find('('); p != std::string::npos) t.resize(p);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  // The exact names must come first: none of them contains a fragment tested below, so DATETIME or
  // BOOLEAN would end as FT_Float.
  if (In(t, {"DATE", "DATETIME", "TIMESTAMP", "TIME"})) return model::FT_Time;
  if (In(t, {"BOOLEAN", "BOOL"})) return model::FT_Bool;
  // SQLite's affinity rules, in their order: INT → integer; CHAR/CLOB/TEXT → text; BLOB or no type →
  // blob; REAL/FLOA/DOUB → real; anything else numeric.
  if (t.find("INT") != std::string::npos) return model::FT_Int;
  if (t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
      t.find("TEXT") != std::string::npos)
    return model::FT_String;
  if (t.find("BLOB") != std::string::npos) return model::FT_Binary;
  // Without this test an empty name would reach the numeric default at the end.
  if (t.empty()) return model::FT_String;  // expressions report no declared type
  if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
      t.find("DOUB") != std::string::npos)
    return model::FT_Float;
  return model::FT_Float;  // NUMERIC affinity (NUMERIC, DECIMAL, ...)
}

}  // namespace ds::sql
