/*
 * Builds the lookup from field names to Chinese titles for one table. NewInteralApiNamer picks the
 * source by table type: "user" tables get their titles from the platform's schema through
 * ExtNameMap, "builtin" ones from the fixed tables below. Where neither yields titles it returns
 * BlankNamer, so callers get a namer in each case, and a field without a title shows under its own
 * name.
 */
#include "provider/namer.h"

#include "common/log.h"

namespace ds::provider {
namespace {

using Table = std::unordered_map<std::string, std::string>;

// The fixed tables are copied into the namer that uses them and stay unchanged; a field missing
// here keeps its name.
const Table kWarning = {
    {"id", "报警ID"},
    {"level", "级别"},
    {"uid", "报警资产编号"},
    {"type", "报警类型"},
    {"status", "报警确认状态"},
    {"processed", "报警处理状态"},
    {"desc", "报警描述"},
    {"audio", "报警声音"},
    {"interval", "报警间隔"},
    {"ruleid", "报警规则ID"},
    {"remark", "报警备注"},
    {"table", "设备表"},
    {"handleUser", "处理用户ID"},
    {"tableData", "设备编号"},
    {"fields", "报警数据"},
    {"recoveryFields", "报警恢复时的数据"},
    {"time", "创建时间"},
    {"recoveryTime", "报警恢复时间"},
    {"confirmTime", "报警确认时间"},
    {"handleTime", "报警处理时间"},
    {"other", "其他数据"},
    {"warnTag", "报警数据点信息"},
    {"timesOfPlay", "播放次数配置"},
    {"handle", "是否需要处理"},
    {"alert", "是否需要提醒"},
    {"confirmUser", "确认用户ID"},
};

const Table kLog = {
    {"remoteAddr", "操作IP"},
    {"id", "日志唯一标识"},
    {"time", "操作时间"},
    {"message", "操作信息"},
    {"data", "操作数据"},
    {"oldData", "原有操作数据"},
    {"user", "操作人ID"},
    {"table", "工作表ID"},
    {"tableData", "工作表记录ID"},
    {"flow", "流程ID"},
    {"confirmUser", "确认者ID"},
    {"warning", "报警ID"},
    {"dashboard", "画面ID"},
    {"event", "事件ID"},
    {"eventHandler", "事件handle的ID"},
    {"report", "报表ID"},
    {"systemVariable", "系统变量ID"},
    {"ext", "工作表记录对象"},
    {"extName", "工作表表名"},
    {"userName", "操作用户名"},
    {"type", "日志类型"},
    {"diff", "日志语义化"},
    {"needPermission", "查看需要的权限"},
    {"extra", "额外属性"},
    {"signatures", "电子签名配置"},
    {"authorizers", "授权"},
    {"userops", "操作用户ID"},
    {"tableDatas", "批量工作表记录ID"},
    {"role", "角色ID"},
};

const Table kUser = {
    {"id", "用户唯一标识"}, {"name", "用户名称"}, {"remark", "备注"},
    {"disabled", "禁用"},   {"status", "状态"},
};

const Table kRole = {
    {"id", "角色唯一标识"},     {"name", "角色名称"},     {"description", "角色描述"},
    {"createTime", "创建时间"}, {"disabled", "是否禁用"},
};

const Table kUserRole = {
    {"id", "自动编号"},
    {"userId", "用户唯一标识"},
    {"roleId", "角色唯一标识"},
};

// Gives "" alike for a non-object, a missing key and a value that is not text, so ExtNameMap can
// skip odd schema entries with one emptiness check.
std::string MemberText(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string NameTableNamer::FiledName(const std::string& name) const {
  if (!ok_) return name;
  auto it = table_.find(name);
  return it == table_.end() ? name : it->second;
}

std::shared_ptr<const FieldNamer> BlankNamer() {
  // Built once, on first use, and shared by all callers; the language makes this initialisation
  // thread-safe.
  static const auto blank = std::make_shared<const NameTableNamer>();
  return blank;
}

// The pointer refers to a static table, so callers must not free it; null means no built-in table
// has that identifier.
const Table* BuiltinTitleTable(const std::string& identifier) {
  if (identifier == "warning") return &kWarning;
  if (identifier == "log") return &kLog;
  if (identifier == "user") return &kUser;
  if (identifier == "role") return &kRole;
  if (identifier == "user_role") return &kUserRole;
  return nullptr;
}

Result<std::map<std::string, std::string>> ExtNameMap(platform::PlatformClient& api,
                                                      const std::string& project_id,
                                                      const std::string& table) {
  DS_ASSIGN_OR_RETURN(nlohmann::json schema, api.GetTableSchema(project_id, table));
  std::map<std::string, std::string> names = {
      {"id", "编号"},
      {"name", "名称"},
      {"online", "在线"},
      {"off", "断电"},
      {"disable", "禁用"},
      {"focus", "关注"},
      {"createTime_default", "创建时间(默认)"},
  };
  const nlohmann::json* props = nullptr;
  // Each level is checked before it is indexed: operator[] on a non-const json would insert a
  // missing key, or throw on an array or text. Without properties only the defaults above are
  // returned.
  if (schema.is_object() && schema.contains("schema") && schema["schema"].is_object() &&
      schema["schema"].contains("properties"))
    props = &schema["schema"]["properties"];
  if (props && props->is_object()) {
    for (const auto& [member, value] : props->items()) {
      (void)member;
      std::string key = MemberText(value, "key"), title = MemberText(value, "title");
      // The schema wins over the defaults: a property with key "name" and title "设备" replaces
      // "名称". One lacking either text is skipped.
      if (!key.empty() && !title.empty()) names[key] = title;
    }
  }
  return names;
}

std::shared_ptr<const FieldNamer> NewInteralApiNamer(platform::PlatformClient* api,
                                                     const std::string& project_id,
                                                     const std::optional<dataset::BuiltinConfig>& config) {
  if (!config) return BlankNamer();
  Table table;
  if (config->TableType == "user") {
    // Starts as an error so that a null client takes the same path as a failed query: a warning in
    // the log and the blank namer.
    Result<std::map<std::string, std::string>> names = Error::Plain("no platform client");
    if (api) names = ExtNameMap(*api, project_id, config->Identifier);
    if (!names.ok() || names->empty()) {
      log::Context lc;
      lc.project_id = project_id;
      lc.module = "数据集";
      log::Warn(lc, "获取表[{}]配置出错或表配置为空: {}", config->Identifier,
                names.ok() ? std::string("<nil>") : names.error().Text());
      return BlankNamer();
    }
    table.insert(names->begin(), names->end());
  } else if (config->TableType == "builtin") {
    if (const Table* t = BuiltinTitleTable(config->Identifier)) table = *t;
  }
  // Empty here means a table type other than these two, or an unknown built-in identifier.
  if (table.empty()) return BlankNamer();
  return std::make_shared<const NameTableNamer>(true, std::move(table));
}

}  // namespace ds::provider
