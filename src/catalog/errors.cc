#include "catalog/errors.h"

#include "metadb/storage_errors.h"

namespace ds::catalog {

Error WithField(const Error& e, const std::string& field) {
  ResponseError r;
  if (const auto* inner = e.AsResponse()) {
    r = *inner;
  } else {
    r.code = 400;
    r.status_code = 400;
    r.message = e.Text();
    r.cause = e.Text();
    r.has_cause = true;
  }
  r.field = field;
  return Error::Response(std::move(r));
}

Error Wrap400(const Error& cause, int code, const std::string& message, const std::string& field) {
  return Error::Wrap(cause, 400, code, nlohmann::json::object(), message, field);
}

Error Field400(int code, const std::string& field, const std::string& message) {
  return Error::NewWithField(400, code, field, nlohmann::json::object(), message);
}

Error Plain400(int code, const std::string& message) {
  return Error::New400(code, message);
}

Result<int64_t> CountRows(metadb::Client& db, const metadb::Ctx& ctx, const std::string& project,
                          const metadb::TableDef& table, const nlohmann::json& filter) {
  auto n = db.FindCount(ctx, project, table, metadb::QueryOption::Where(filter));
  if (n.ok()) return n;
  auto kind = metadb::Classify(db.dialect(), project, n.error());
  if (kind == metadb::ErrorKind::kNamespaceMissing || kind == metadb::ErrorKind::kTableMissing)
    return int64_t{0};
  return n.error();
}

Status CheckUniqueText(metadb::Client& db, const metadb::Ctx& ctx, const std::string& project,
                       const UniqueText& rule, const std::string& id, const std::string& value) {
  if (value.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Field400(rule.blank_code, rule.column, rule.blank_message);
  }
  auto n = CountRows(db, ctx, project, rule.table, {{rule.column, value}, {"id", {{"$ne", id}}}});
  if (!n.ok()) return WithField(n.error(), rule.column);
  if (*n > 0) return Field400(rule.taken_code, rule.column, rule.taken_message);
  return Ok();
}

}  // namespace ds::catalog
