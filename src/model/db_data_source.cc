#include "model/db_data_source.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "common/json_error.h"

namespace ds {
namespace {

bool ParseRFC3339(const std::string& text, TimePoint* out) {
  int y, mo, d, h, mi, sec, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) < 6)
    return false;
  size_t pos = static_cast<size_t>(used);
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    int digits = 0;
    for (++pos; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  const std::string zone = text.substr(pos);
  if (!zone.empty() && zone != "Z") {
    int oh = 0, om = 0;
    if (std::sscanf(zone.c_str() + 1, "%d:%d", &oh, &om) != 2) return false;
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const auto secs = static_cast<long long>(timegm(&tm)) - offset;
  *out = TimePoint(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
  return true;
}

void ReadText(const nlohmann::json& j, const char* key, std::string* out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) *out = it->get<std::string>();
}

}  // namespace

std::string NewUUID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const auto r = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (k * 8));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string FormatRFC3339(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

DataGroupSchema DBDataSource::DataSource4Create() {
  if (id.empty()) id = NewUUID();
  created_at = std::chrono::system_clock::now();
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
  if (!t.empty()) ParseRFC3339(t, &s.created_at);
  t.clear();
  text("updatedAt", &t);
  if (!t.empty()) ParseRFC3339(t, &s.updated_at);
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
