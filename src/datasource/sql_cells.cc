/*
 * Reads a data source's kind or settings from an SQL cell by viewing it as text and handing that
 * to the matching text parser.
 */
#include "datasource/sql_cells.h"

#include <fmt/format.h>

#include <string_view>

namespace ds::datasource {
namespace {

// The text of a text or bytes cell; nullopt for any other cell.
std::optional<std::string_view> CellText(const sqldb::Value& v) {
  // The views borrow the cell's memory, so v must stay alive until the parser is done.
  if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
  if (const auto* b = std::get_if<sqldb::Bytes>(&v)) {
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  return std::nullopt;
}

}  // namespace

Result<DBType> DBTypeFromSql(const sqldb::Value& v) {
  auto text = CellText(v);
  if (!text) return Error::Plain(fmt::format("unsupported type {}", sqldb::TypeName(v)));
  return DBTypeFromString(*text);
}

Result<DBSettings> DBSettingsFromSql(const sqldb::Value& v) {
  auto text = CellText(v);
  if (!text) return Error::Plain(fmt::format("unsupported type {}", sqldb::TypeName(v)));
  return DBSettingsFromJsonText(*text);
}

}  // namespace ds::datasource
