/*
 * Moves the secrets inside stored settings between clear and sealed form. Single records pass
 * through small wrappers that seal before a write, open before use, or turn away a new record
 * already carrying sealed values. The sweep works on the whole database: it gathers the projects
 * having either table, plans a project's rewrites in memory, applies them in one transaction and
 * adds the counts to the total. Planning ends before the first write, so an unconfigured key stops
 * a project with its rows untouched, while projects handled earlier stay rewritten.
 */
#include "catalog/stored_secrets.h"

#include <fmt/format.h>

#include <set>

#include "catalog/errors.h"
#include "catalog/tables.h"
#include "common/log.h"
#include "model/data_group.h"
#include "secrets/setting_secrets.h"

namespace ds::catalog {
namespace {

using json = nlohmann::json;

// Callers may hold a null pointer when no key exists; the static empty ring gives them a reference
// that stays valid after the return.
const secrets::KeyRing& Ring(const secrets::KeyRing* keys) {
  static const secrets::KeyRing kNoKeys;
  return keys ? *keys : kNoKeys;
}

const std::vector<const metadb::TableDef*>& Tables() {
  static const std::vector<const metadb::TableDef*> t = {&DataGroupTable(), &DataInterfaceTable()};
  return t;
}

// A sweep of one record writes its new text only where the old one is still stored.
struct Rewrite {
  const metadb::TableDef* table;
  std::string id, before, after;
};

// The same message data feeds both the structured answer and the formatted text, so the key id and
// the record's place must stay in step in the two.
Error KeyNotConfigured(std::string_view key_id, const std::string& project, const std::string& table,
                       const std::string& id) {
  const std::string kid(key_id);
  return Error::New(
      400, secrets::kCodeKeyNotConfigured,
      {{"keyId", kid}, {"project", project}, {"place", project + "/" + table + "/" + id}},
      fmt::format("存储的密钥值由未配置的密钥[{}]加密(项目[{}]表[{}]记录[{}]): 请在 App.Secrets.Key、"
                  "DS_SECRETS_KEY、App.Secrets.KeyFile 或 App.Secrets.OldKeys 中配置密钥[{}]",
                  kid, project, table, id, kid));
}

// The rewrites one project needs, with their counts; fails on a key that is not configured.
Result<std::vector<Rewrite>> PlanProject(metadb::Client& db, const secrets::KeyRing& keys,
                                         const metadb::Ctx& ctx, const std::string& project, SweepMode mode,
                                         SweepReport& counts) {
  std::vector<Rewrite> plan;
  for (const metadb::TableDef* table : Tables()) {
    DS_ASSIGN_OR_RETURN(auto found, db.FindFilter(ctx, project, *table, metadb::QueryOption{}));
    for (const auto& row : found.rows) {
      const std::string id = metadb::GetString(row, "id");
      const std::string text = metadb::GetString(row, "setting");
      // Empty text is not valid JSON either, so without this skip such a row would be logged as
      // broken below.
      if (text.empty()) continue;
      json setting = json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (setting.is_discarded()) {
        // Its readers refuse it as well; nothing here can tell its secrets apart.
        log::Warn("项目[{}]表[{}]记录[{}]的setting不是JSON,其中的密钥未检查", project, table->name(), id);
        continue;
      }
      bool changed = false;
      for (const auto& p : secrets::FindSettingSecrets(setting)) {
        // A reference into `setting`: assigning to it below changes the document that is dumped
        // once the loop ends.
        json& v = setting[p.at];
        // A sealed value opens only at the place it was sealed for, so the rotation must use this
        // one string for both Open and Seal.
        const std::string place = secrets::PlaceOf({table->name(), id}, p.path);
        if (v.is_string() && secrets::IsSealed(v.get_ref<const std::string&>())) {
          const std::string_view kid = secrets::SealedKeyId(v.get_ref<const std::string&>());
          // Ends the whole sweep rather than skipping the value; no rewrite of this project has
          // been sent yet.
          if (!keys.Knows(kid)) return KeyNotConfigured(kid, project, table->name(), id);
          // With current key "k2", a value under "k2" counts as current in both modes. One under
          // "k1" counts as pending at start-up and goes on to be opened and sealed again only in a
          // rotation.
          if (kid == keys.current_id() || mode != SweepMode::kRotate) {
            ++(kid == keys.current_id() ? counts.current : counts.resealed_pending);
            continue;
          }
          auto plain = keys.Open(v.get_ref<const std::string&>(), place);
          // A value that does not open is listed and left as it is, and the record's other secrets
          // are still processed.
          if (!plain.ok()) {
            counts.unreadable.push_back(project + "/" + table->name() + "/" + id);
            log::Warn("{}", plain.error().Text());
            continue;
          }
          DS_ASSIGN_OR_RETURN(std::string again, keys.Seal(*plain, place));
          v = std::move(again);
          ++counts.resealed;
          changed = true;
        } else if (keys.enabled()) {
          std::string plain;
          try {
            // The JSON text is sealed, not the bare string, so the type is kept: the string abc
            // becomes "abc" with its quotes, the number 42 stays 42. dump() throws on a string
            // that is not valid UTF-8.
            plain = v.dump();
          } catch (const std::exception&) {
            counts.unreadable.push_back(project + "/" + table->name() + "/" + id);
            continue;
          }
          DS_ASSIGN_OR_RETURN(std::string sealed, keys.Seal(plain, place));
          v = std::move(sealed);
          ++counts.sealed;
          changed = true;
        } else {
          ++counts.clear;
        }
      }
      // One rewrite per record, however many of its secrets changed. dump() sorts keys and drops
      // spacing, so the text as read has to be kept for the comparison in the update.
      if (changed) plan.push_back({table, id, text, setting.dump()});
    }
  }
  return plan;
}

}  // namespace

// The place is built from `table` and `id`, so a record needs its final id before it is sealed;
// under another id the value would no longer open.
Status SealForStorage(const secrets::KeyRing* keys, json& setting, std::string_view table,
                      const std::string& id) {
  auto sealed = secrets::SealSetting(Ring(keys), setting, {table, id});
  if (!sealed.ok()) return sealed.error();
  return Ok();
}

Status OpenForUse(const secrets::KeyRing* keys, json& setting, std::string_view table,
                  const std::string& id) {
  return secrets::OpenSetting(Ring(keys), setting, {table, id});
}

Status RefuseSealedSecrets(const json& setting) {
  if (!secrets::HasSealedSecret(setting)) return Ok();
  return Field400(secrets::kCodeSealedInNewRecord, "setting",
                  "新记录不能携带加密存储的密钥值: 请发送密钥本身");
}

Result<SweepReport> SweepStoredSecrets(metadb::Client& db, const secrets::KeyRing& keys,
                                       const metadb::Ctx& ctx, SweepMode mode) {
  // A project found through both tables appears once in the set and is therefore swept once.
  std::set<std::string> projects;
  for (const metadb::TableDef* table : Tables()) {
    DS_ASSIGN_OR_RETURN(auto found, db.ProjectsWithTable(ctx, table->name()));
    projects.insert(found.begin(), found.end());
  }
  SweepReport total;
  for (const auto& project : projects) {
    // Another writer may hold the rows for a moment (an instance starting beside this one): the
    // project is read and written again.
    constexpr int kAttempts = 3;
    // Only a failed write is tried again: failures one and two loop, the third returns the error.
    // A planning error leaves at once.
    for (int attempt = 1;; ++attempt) {
      // Fresh for each attempt, so the counts of a failed one never reach the total.
      SweepReport counts;
      DS_ASSIGN_OR_RETURN(std::vector<Rewrite> plan, PlanProject(db, keys, ctx, project, mode, counts));
      Status written = plan.empty() ? Ok() : db.Transaction(ctx, project, [&](metadb::Client& tx) -> Status {
        for (const auto& r : plan) {
          // The filter on the old text makes this a compare-and-swap: when the row was changed or
          // deleted since it was read, no row matches, n is 0 and the newer content stays.
          DS_ASSIGN_OR_RETURN(int64_t n,
                              tx.UpdateMany(ctx, project, *r.table,
                                            metadb::QueryOption::Where({{"id", r.id}, {"setting", r.before}}),
                                            {{"setting", r.after}}));
          ++(n > 0 ? counts.records : counts.changed_meanwhile);
        }
        return Ok();
      });
      if (!written.ok()) {
        if (attempt < kAttempts) {
          log::Warn("项目[{}]的密钥加密写入失败,重试: {}", project, written.error().Text());
          continue;
        }
        return Errorf(written.error(), "项目[{}]的密钥加密写入失败: {}", project, written.error());
      }
      if (counts.records > 0 || counts.changed_meanwhile > 0) {
        log::Info("项目[{}]存储的密钥: 新加密{}个, 换用当前密钥{}个, 改写记录{}条, 期间被他处修改{}条",
                  project, counts.sealed, counts.resealed, counts.records, counts.changed_meanwhile);
      }
      // Reached only after the write succeeded or when there was nothing to write.
      ++total.projects;
      total.records += counts.records;
      total.sealed += counts.sealed;
      total.resealed += counts.resealed;
      total.resealed_pending += counts.resealed_pending;
      total.current += counts.current;
      total.clear += counts.clear;
      total.changed_meanwhile += counts.changed_meanwhile;
      total.unreadable.insert(total.unreadable.end(), counts.unreadable.begin(), counts.unreadable.end());
      break;
    }
  }
  return total;
}

}  // namespace ds::catalog
