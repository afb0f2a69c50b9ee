/*
 * Builds the 400 answers of the catalog and runs the checks that names and keys pass before and
 * after a write. CheckUniqueText refuses a blank value before it asks the database, then counts
 * the other rows holding the value. ExplainDuplicate repeats that check after a write failed on a
 * duplicate key, to name the column at fault. Both hold no state and rely on CountRows, which
 * reads a project without storage as empty.
 */
#include "catalog/errors.h"

#include "metadb/storage_errors.h"
#include "sqldb/db.h"

namespace ds::catalog {

Error WithField(const Error& e, const std::string& field) {
  ResponseError r;
  // A response error is copied whole, so its code, status and message survive and just the field
  // is replaced.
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

// NewWithField takes the field before the message, while Wrap above takes it last; both are
// strings, so a swap would still compile.
Error Field400(int code, const std::string& field, const std::string& message) {
  return Error::NewWithField(400, code, field, nlohmann::json::object(), message);
}

Error Plain400(int code, const std::string& message) {
  return Error::New400(code, message);
}

namespace {

// The code points with the Unicode White_Space property.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Decodes the UTF-8 by hand, one code point per round, and stops at the first that is not white
// space or not well formed. An empty text is blank.
bool IsBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: for E3 80 80, len is 3 and 0xE3 & 0x0F
    // gives 3, which two continuation bytes shift up to 0x3000, the full-width space.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    // Indexed by len. The bytes C0 A0 would decode to 0x20, a space, but that is below 0x80, so
    // the text counts as not blank.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};  // shorter forms are invalid
    if (c < kMin[len] || !IsWhiteSpace(c)) return false;
    i += len;
  }
  return true;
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
  if (IsBlank(value)) {
    return Field400(rule.blank_code, rule.column, rule.blank_message);
  }
  // The row's own id is excluded, so an update that keeps its value does not collide with itself.
  auto n = CountRows(db, ctx, project, rule.table, {{rule.column, value}, {"id", {{"$ne", id}}}});
  if (!n.ok()) return WithField(n.error(), rule.column);
  if (*n > 0) return Field400(rule.taken_code, rule.column, rule.taken_message);
  return Ok();
}

Error ExplainDuplicate(metadb::Client& db, const metadb::Ctx& ctx, const std::string& project,
                       const Error& write_error, const std::string& id,
                       const std::vector<UniqueValue>& checks) {
  if (!sqldb::IsDuplicateKey(write_error)) return write_error;
  for (const auto& c : checks) {
    if (c.value.empty()) continue;
    // Only the taken code counts as an explanation; if the count itself fails, the loop moves on
    // and the write's error can still be returned.
    Status st = CheckUniqueText(db, ctx, project, *c.rule, id, c.value);
    if (!st.ok() && st.error().Code() == c.rule->taken_code) return st.error();
  }
  return write_error;
}

}  // namespace ds::catalog
