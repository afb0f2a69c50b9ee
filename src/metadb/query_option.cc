/*
 * Converts list-request options between JSON and QueryOption. Parse turns text into JSON and hands
 * it to FromJson, which passes each key to a reader for its kind and stops at the first error.
 * ToJson goes the other way and omits whatever still has its default, which FromJson then
 * restores.
 */
#include "metadb/query_option.h"

#include "common/json_text.h"

namespace ds::metadb {
namespace {

using json = nlohmann::json;

// Numbers inside the free maps are doubles, as a JSON decoder into untyped maps gives them.
json NumbersAsDoubles(const json& j) {
  // {"$in": [1, 2]} becomes {"$in": [1.0, 2.0]}. Integers beyond 2^53 may lose their last digits.
  if (j.is_number()) return j.get<double>();
  if (j.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : j.items()) out[k] = NumbersAsDoubles(v);
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(NumbersAsDoubles(v));
    return out;
  }
  // Strings, booleans and nulls pass unchanged.
  return j;
}

// nlohmann::json iterates an object by sorted key, not as written: {"b": 1, "a": -1} puts a first.
// Where the order of columns matters, the list under "sorts" keeps it, with one column in each
// entry.
Result<SortSpec> ReadSort(const json& j, const char* key) {
  SortSpec out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Error::Plain(std::string("query option: ") + key + " must be an object");
  for (const auto& [k, v] : j.items()) {
    // Stricter than ReadInt: a value of 1.0 is refused here.
    if (!v.is_number_integer() && !v.is_number_unsigned())
      return Error::Plain(std::string("query option: ") + key + " values must be integers");
    out.emplace_back(k, v.get<int64_t>());
  }
  return out;
}

// Null gives an empty object, the same as the field's default.
Result<json> ReadMap(const json& j, const char* key) {
  if (j.is_null()) return json::object();
  if (!j.is_object()) return Error::Plain(std::string("query option: ") + key + " must be an object");
  return NumbersAsDoubles(j);
}

Result<std::optional<int64_t>> ReadInt(const json& j, const char* key) {
  if (j.is_null()) return std::optional<int64_t>();
  if (j.is_number_integer() || j.is_number_unsigned()) return std::optional<int64_t>(j.get<int64_t>());
  // A float is accepted when it is whole: 10.0 gives 10, while 10.5 is cut to 10, no longer
  // matches and is an error.
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)))
      return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  return Error::Plain(std::string("query option: ") + key + " must be an integer");
}

Result<bool> ReadBool(const json& j, const char* key) {
  if (j.is_null()) return false;
  if (!j.is_boolean()) return Error::Plain(std::string("query option: ") + key + " must be a boolean");
  return j.get<bool>();
}

// The result is an object, so columns come out in key order and a repeated column keeps its last
// direction.
json SortToJson(const SortSpec& s) {
  json out = json::object();
  for (const auto& [k, v] : s) out[k] = v;
  return out;
}

}  // namespace

Result<QueryOption> QueryOption::FromJson(const json& j) {
  QueryOption o;
  if (j.is_null()) return o;
  if (!j.is_object()) return Error::Plain("query option must be an object");
  // Returns a reference into j, or to a shared null when the key is absent, so each reader treats
  // a missing key and an explicit null alike.
  auto get = [&](const char* k) -> const json& {
    static const json null;
    auto it = j.find(k);
    return it == j.end() ? null : *it;
  };
  DS_ASSIGN_OR_RETURN(o.limit, ReadInt(get("limit"), "limit"));
  DS_ASSIGN_OR_RETURN(o.skip, ReadInt(get("skip"), "skip"));
  DS_ASSIGN_OR_RETURN(o.sort, ReadSort(get("sort"), "sort"));
  DS_ASSIGN_OR_RETURN(o.filter, ReadMap(get("filter"), "filter"));
  DS_ASSIGN_OR_RETURN(o.with_count, ReadBool(get("withCount"), "withCount"));
  DS_ASSIGN_OR_RETURN(o.project, ReadMap(get("project"), "project"));
  DS_ASSIGN_OR_RETURN(o.group_by, ReadMap(get("groupBy"), "groupBy"));
  DS_ASSIGN_OR_RETURN(o.group_fields, ReadMap(get("groupFields"), "groupFields"));
  DS_ASSIGN_OR_RETURN(o.without_body, ReadBool(get("withoutBody"), "withoutBody"));
  DS_ASSIGN_OR_RETURN(o.with_tags, ReadBool(get("withTags"), "withTags"));
  DS_ASSIGN_OR_RETURN(o.distinct, ReadMap(get("distinct"), "distinct"));
  const json& sorts = get("sorts");
  if (!sorts.is_null()) {
    if (!sorts.is_array()) return Error::Plain("query option: sorts must be a list");
    // A null entry passes ReadSort and stays in the list as an empty spec.
    for (const auto& s : sorts) {
      DS_ASSIGN_OR_RETURN(auto spec, ReadSort(s, "sorts"));
      o.sorts.push_back(std::move(spec));
    }
  }
  return o;
}

// The text "null" is valid and gives an option with all defaults.
Result<QueryOption> QueryOption::Parse(std::string_view text) {
  auto j = ParseJsonOrDiscarded(text);
  if (j.is_discarded()) return Error::Plain("query option: invalid JSON");
  return FromJson(j);
}

json QueryOption::ToJson() const {
  json j = json::object();
  // Tests whether a limit is set, not its value, so a limit of 0 is written too.
  if (limit) j["limit"] = *limit;
  if (skip) j["skip"] = *skip;
  if (!sort.empty()) j["sort"] = SortToJson(sort);
  if (!filter.empty()) j["filter"] = filter;
  if (with_count) j["withCount"] = true;
  if (!project.empty()) j["project"] = project;
  if (!group_by.empty()) j["groupBy"] = group_by;
  if (!group_fields.empty()) j["groupFields"] = group_fields;
  if (without_body) j["withoutBody"] = true;
  if (with_tags) j["withTags"] = true;
  if (!distinct.empty()) j["distinct"] = distinct;
  if (!sorts.empty()) {
    j["sorts"] = json::array();
    for (const auto& s : sorts) j["sorts"].push_back(SortToJson(s));
  }
  return j;
}

}  // namespace ds::metadb
