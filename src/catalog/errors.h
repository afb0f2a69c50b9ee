// Small helpers for the catalog's response errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "metadb/client.h"

namespace ds::catalog {

// The same error with its field set (a plain error becomes a 400 response error with code 400).
Error WithField(const Error& e, const std::string& field);
// status 400, `code`, message `message`, the cause `cause`'s text, optional field.
Error Wrap400(const Error& cause, int code, const std::string& message, const std::string& field = {});
Error Field400(int code, const std::string& field, const std::string& message);
Error Plain400(int code, const std::string& message);

// True when the UTF-8 text holds nothing but Unicode white space (full-width and no-break spaces too);
// a text that is not valid UTF-8 is not blank.
bool IsBlank(std::string_view text);

// The check of a text that must be non-blank and unique in its column among the project's other rows
// (names, keys): blank gives (blank_code, blank_message), taken gives (taken_code, taken_message), both
// with `column` as the field; a failing count is returned with that field too.
struct UniqueText {
  const metadb::TableDef& table;
  std::string column;
  int blank_code;
  std::string blank_message;
  int taken_code;
  std::string taken_message;
};
Status CheckUniqueText(metadb::Client& db, const metadb::Ctx& ctx, const std::string& project,
                       const UniqueText& rule, const std::string& id, const std::string& value);

// The answer to a write that failed: when the database refused it as a duplicate key, the first of
// the (rule, value) checks that now finds its value taken by another row answers, as a concurrent
// request won the race that the earlier check could not see; otherwise the write's own error.
struct UniqueValue {
  const UniqueText* rule;
  std::string value;
};
Error ExplainDuplicate(metadb::Client& db, const metadb::Ctx& ctx, const std::string& project,
                       const Error& write_error, const std::string& id,
                       const std::vector<UniqueValue>& checks);

// Rows matching a plain equality filter; a project whose namespace or table does not exist yet has none.
Result<int64_t> CountRows(metadb::Client& db, const metadb::Ctx& ctx, const std::string& project,
                          const metadb::TableDef& table, const nlohmann::json& filter);

}  // namespace ds::catalog
