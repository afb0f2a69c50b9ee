// Column type translation: a result column's native type name to its BIType, and a time column's
// display precision. One translator per database family; the builder variants MysqlQB, PgQB,
// SqlServerQB and SqliteQB pair a GQB with their family's translator. Immutable; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model/bi_type.h"
#include "sql/gqb.h"

namespace ds::sql {

// The first row's value of a column as far as the precision looks at it: the clock time of a time
// value in its own time zone. Absent for a result without rows, a null or a value that is no time.
struct TimeSample {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct TranslatorSettings {
  bool ts2date = false;  // a midnight sample makes a timestamp column a date
};

class FieldTranslator2 {
 public:
  virtual ~FieldTranslator2() = default;
  virtual model::BIType TranslateField(std::string_view type_name) const = 0;
  // "precision:day", "precision:year", "precision:ms", "precision:3ms", "precision:100ns" or "".
  virtual std::string GenBITypeFmt(std::string_view type_name,
                                   const std::optional<TimeSample>& sample) const = 0;
};

class MysqlTranslator : public FieldTranslator2 {
 public:
  explicit MysqlTranslator(TranslatorSettings s = {}) : s_(s) {}
  model::BIType TranslateField(std::string_view type_name) const override;
  std::string GenBITypeFmt(std::string_view type_name,
                           const std::optional<TimeSample>& sample) const override;

 private:
  TranslatorSettings s_;
};

class PgTranslator : public FieldTranslator2 {
 public:
  explicit PgTranslator(TranslatorSettings s = {}) : s_(s) {}
  model::BIType TranslateField(std::string_view type_name) const override;
  std::string GenBITypeFmt(std::string_view type_name,
                           const std::optional<TimeSample>& sample) const override;

 private:
  TranslatorSettings s_;
};

class SqlServerTranslator : public FieldTranslator2 {
 public:
  explicit SqlServerTranslator(TranslatorSettings s = {}) : s_(s) {}
  model::BIType TranslateField(std::string_view type_name) const override;
  std::string GenBITypeFmt(std::string_view type_name,
                           const std::optional<TimeSample>& sample) const override;

 private:
  TranslatorSettings s_;
};

// SQLite has no fixed column types: result columns report the declared type of their table column
// (any text, or none for expressions). This translation follows SQLite's own type-affinity rules on
// the declared name and names the usual date/time spellings as times. It gives no display precision:
// SQLite stores times as text or numbers, so there is no native precision to report.
class SqliteTranslator : public FieldTranslator2 {
 public:
  model::BIType TranslateField(std::string_view type_name) const override;
  std::string GenBITypeFmt(std::string_view, const std::optional<TimeSample>&) const override { return ""; }
};

// Builder variants: every GQB operation unchanged, plus the family's translation.
template <typename Translator>
class TranslatingQB : public GQB, public Translator {
 public:
  static Result<TranslatingQB> Create(std::string_view dialect_name, std::vector<dataset::FullDsInfo> infos,
                                      TranslatorSettings s = {},
                                      std::shared_ptr<const Clock> clock = DefaultClock()) {
    DS_ASSIGN_OR_RETURN(GQB g, GQB::ForDialect(dialect_name, std::move(infos), std::move(clock)));
    return TranslatingQB(std::move(g), s);
  }

 private:
  TranslatingQB(GQB g, TranslatorSettings s) : GQB(std::move(g)), Translator(MakeTranslator(s)) {}
  static Translator MakeTranslator(TranslatorSettings s) {
    if constexpr (std::is_constructible_v<Translator, TranslatorSettings>) {
      return Translator(s);
    } else {
      return Translator();
    }
  }
};

using MysqlQB = TranslatingQB<MysqlTranslator>;
using PgQB = TranslatingQB<PgTranslator>;
using SqlServerQB = TranslatingQB<SqlServerTranslator>;
using SqliteQB = TranslatingQB<SqliteTranslator>;

}  // namespace ds::sql
