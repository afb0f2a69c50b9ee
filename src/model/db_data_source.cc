/*
 * Turns a database data source into the "db" data group that stores it, and reads and writes data
 * sources and upsert requests as JSON. ToDataGroup builds on DataSource4Create, which changes the
 * source itself before the row is filled. The from_json readers throw on wrongly typed values;
 * DataSourceUpsertReqFromJson turns the JSON library's exceptions into an Error.
 */
#include "model/db_data_source.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>

#include "common/json_error.h"
#include "common/time_text.h"

namespace ds {
namespace {

void ReadText(const nlohmann::json& j, const char* key, std::string* out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<std::string>();
}

}  // namespace

std::string NewUUID() {
  // Each thread has its own generator, so drawing numbers needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const auto r = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (k * 8));
  }
  // Puts version 4 in the top four bits here and the variant in the top two bits of b[8]: 0xab
  // becomes 0x4b here, and 0xff becomes 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string FormatRFC3339(TimePoint t) {
  return FormatRfc3339Utc(ToTime(t));
}

DataGroupSchema DBDataSource::DataSource4Create() {
  // An existing id is kept, so a second call gives the same group id but a newer creation time.
  if (id.empty()) id = NewUUID();
  created_at = ToTime(std::chrono::system_clock::now());  // what storage and JSON keep
  DataGroupSchema g;
  g.id = id;
  g.name = name;
  g.remark = remark;
  g.type = "db";
  g.setting = config.ToMap();
  return g;
}

Result<DataGroup> DBDataSource::ToDataGroup() {
  const DataGroupSchema g = DataSource4Create();
  DataGroup row;
  row.id = g.id;
  row.name = g.name;
  row.type = g.type;
  row.setting = g.setting.dump();
  row.remark = g.remark;
  // Taken from the source because DataSource4Create sets created_at but leaves the text
  // create_time of g empty.
  row.create_time = created_at;
  return row;
}

void to_json(nlohmann::json& j, const DBDataSource& s) {
  j = nlohmann::json::object();
  j["id"] = s.id;
  j["createdAt"] = FormatRFC3339(s.created_at);
  j["updatedAt"] = FormatRFC3339(s.updated_at);
  j["name"] = s.name;
  j["remark"] = s.remark;
  j["setting"] = s.config;
  j["valid"] = s.valid;
  if (s.cte) j["cte"] = true;
}

void from_json(const nlohmann::json& j, DBDataSource& s) {
  s = DBDataSource{};
  auto text = [&j](const char* key, std::string* out) { ReadText(j, key, out); };
  text("id", &s.id);
  text("name", &s.name);
  text("remark", &s.remark);
  std::string t;
  text("createdAt", &t);
  if (auto parsed = ParseDateTime(t)) s.created_at = *parsed;
  // ReadText leaves t alone when the key is absent, so without this a missing "updatedAt" would
  // take over the createdAt time.
  t.clear();
  text("updatedAt", &t);
  if (auto parsed = ParseDateTime(t)) s.updated_at = *parsed;
  // Null needs no check here, unlike the flags below: reading DBSettings from null gives default
  // settings.
  if (auto it = j.find("setting"); it != j.end()) s.config = it->get<DBSettings>();
  if (auto it = j.find("valid"); it != j.end() && !it->is_null()) s.valid = it->get<bool>();
  if (auto it = j.find("cte"); it != j.end() && !it->is_null()) s.cte = it->get<bool>();
}

void to_json(nlohmann::json& j, const DataSourceUpsertReq& r) {
  j = nlohmann::json::object();
  j["name"] = r.name;
  j["remark"] = r.remark;
  j["setting"] = r.config;
}

void from_json(const nlohmann::json& j, DataSourceUpsertReq& r) {
  r = DataSourceUpsertReq{};
  auto text = [&j](const char* key, std::string* out) { ReadText(j, key, out); };
  text("name", &r.name);
  text("remark", &r.remark);
  if (auto it = j.find("setting"); it != j.end()) r.config = it->get<DBSettings>();
}

Result<DataSourceUpsertReq> DataSourceUpsertReqFromJson(const nlohmann::json& j) {
  try {
    return j.get<DataSourceUpsertReq>();
  } catch (const nlohmann::json::exception& e) {
    return Error::Plain(JsonErrorText(e));
  }
}

}  // namespace ds
