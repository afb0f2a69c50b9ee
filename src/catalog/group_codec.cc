/*
 * Converts a data group between its API form, where the setting is a JSON object and the time a
 * text, and its record, where the setting is JSON text and the time a parsed value. Both
 * directions refuse a setting that is not an object, each with its own code.
 */
#include "catalog/group_codec.h"

#include "catalog/codes.h"
#include "catalog/create_time.h"
#include "common/json_text.h"

namespace ds::catalog {

Result<DataGroup> GroupToEntity(const DataGroupSchema& s) {
  DataGroup g;
  g.id = s.id;
  g.name = s.name;
  g.type = s.type;
  g.remark = s.remark;
  // A null setting leaves the record's setting unset instead of storing the text "null".
  if (!s.setting.is_null()) {
    if (!s.setting.is_object()) {
      return Error::NewWithField(400, 160010012, "setting", nlohmann::json::object(),
                                 "setting is not a JSON object");
    }
    // dump throws on a string that is not valid UTF-8; the catch turns that into a 400 on the
    // setting.
    try {
      g.setting = s.setting.dump();
    } catch (const std::exception& e) {
      return Error::NewWithField(400, kCodeGroupRowDecode, "setting", nlohmann::json::object(), e.what());
    }
  }
  if (!s.create_time.empty()) {
    auto t = ParseCreateTime(s.create_time);
    if (!t) {
      return Error::NewWithField(400, kCodeGroupRowDecode, "createTime", nlohmann::json::object(),
                                 "parsing time \"" + s.create_time + "\": cannot parse");
    }
    g.create_time = *t;
  }
  return g;
}

Result<DataGroupSchema> GroupFromEntity(const DataGroup& g) {
  DataGroupSchema s;
  s.id = g.id;
  s.name = g.name;
  s.type = g.type;
  s.remark = g.remark;
  // An unset or empty stored text gives a null setting, while the text "null" parses to a
  // non-object and is refused.
  if (g.setting && !g.setting->empty()) {
    auto j = ParseJsonOrDiscarded(*g.setting);
    if (j.is_discarded() || !j.is_object()) {
      return Error::NewWithField(400, kCodeGroupSourceConvert, "setting", nlohmann::json::object(),
                                 "setting is not a JSON object");
    }
    s.setting = std::move(j);
  }
  if (g.create_time) s.create_time = FormatCreateTime(*g.create_time);
  return s;
}

}  // namespace ds::catalog
