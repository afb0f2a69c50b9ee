/*
 * Prepares request data for an invocation: PrepareInput runs the input script and serialises the
 * result, and PinProject then fixes the project in it. PreparedInput holds the data twice, as JSON
 * and as text, so whoever changes data must serialise variables again.
 */
#include "invoke/detail/steps.h"

#include <exception>
#include <vector>

namespace ds::invoke::detail {

using nlohmann::json;

Error Wrap(const Error& cause, int code, const char* message) {
  return Error::Wrap(cause, 400, code, json::object(), message);
}

std::string Dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ScriptOf(const catalog::DataInterfaceSchema& iface, const char* key) {
  auto text = [key](const json& j) -> std::string {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An empty script counts as none, so the interface cannot blank out its group's script.
  std::string s = text(iface.setting);
  return s.empty() ? text(iface.data_group.setting) : s;
}

Result<PreparedInput> PrepareInput(script::ScriptRunner* scripts, const catalog::DataInterfaceSchema& iface,
                                   json data, const Deadline& deadline) {
  PreparedInput out;
  out.data = std::move(data);
  if (const std::string script = ScriptOf(iface, "inputScript"); !script.empty()) {
    // The data is moved into the arguments (a braced list would copy it twice) and back when the
    // script has no handler.
    std::vector<json> args;
    args.push_back(std::move(out.data));
    // Without a runner, a configured script is an error rather than being skipped.
    auto r = scripts ? scripts->Run(script, args, deadline) : Result<json>(Error::Plain("no script runner"));
    if (r.ok()) {
      out.data = std::move(r).value();
    } else if (!script::IsHandlerNotFound(r.error())) {
      return Wrap(r.error(), kCodeInputScript, "前置脚本执行错误");
    } else {
      out.data = std::move(args.front());
    }
  }
  try {
    // Unlike Dump, this throws on invalid UTF-8, so bad text fails the request instead of being
    // altered.
    out.variables = out.data.dump();
  } catch (const std::exception& e) {
    return Wrap(Error::Plain(e.what()), kCodeVariables, "请求数据序列化失败");
  }
  return out;
}

Status PinProject(PreparedInput& input, const std::string& project) {
  // Arrays and scalars have no member to set.
  if (!input.data.is_object()) return Ok();
  auto it = input.data.find("#project");
  // An already matching project avoids a second serialisation; a non-string value is overwritten.
  if (it != input.data.end() && it->is_string() && it->get_ref<const std::string&>() == project) return Ok();
  input.data["#project"] = project;
  try {
    input.variables = input.data.dump();
  } catch (const std::exception& e) {
    return Wrap(Error::Plain(e.what()), kCodeVariables, "请求数据序列化失败");
  }
  return Ok();
}

}  // namespace ds::invoke::detail
