/*
 * Fills templates inside JSON values. ConvertVariable parses the variables and walks the value
 * through Convert, which passes each text to EvaluateTemplate; that parses it into pieces and lets
 * an Evaluator turn them into one JSON value. Variable pieces are looked up in the variables and
 * may lead on to a platform record, while time, system variable and script pieces use the
 * collaborators in TemplateEnv. The first error stops the walk and is returned, with the template
 * text added to it.
 */
#include "tmpl/convert.h"

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "tmpl/json_path.h"
#include "tmpl/parser.h"
#include "tmpl/value_text.h"

namespace ds::tmpl {

namespace {

using nlohmann::json;

// Prefix of the parameter names that stand for variables in script code; Script also searches the
// result for it to detect a name that was not resolved.
constexpr std::string_view kScriptVariable = "v__variable$";

// The search resumes after the inserted text, so a replacement that contains the searched text, as
// \" contains ", is not replaced again. The searched text must not be empty.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A missing path and a null both give an empty text, which callers treat as not set.
std::string TextAt(const json& vars, std::string_view path) {
  auto v = JsonPathGet(vars, path);
  if (!v || v->is_null()) return {};
  return ValueText(*v);
}

// Evaluates the pieces of one template. It keeps references to the environment and variables and a
// view of the text, so all three must outlive it.
class Evaluator {
 public:
  Evaluator(const TemplateEnv& env, const json& vars, std::string_view text)
      : env_(env), vars_(vars), text_(text) {}

  Result<json> Pieces(const std::vector<Piece>& pieces) {
    if (pieces.empty()) return json("");
    // A lone piece keeps its JSON type: a variable holding 5 gives the number 5, while the same
    // variable next to other pieces is joined in as text.
    if (pieces.size() == 1) return One(pieces[0], true);
    std::string out;
    for (const auto& p : pieces) {
      DS_ASSIGN_OR_RETURN(json v, One(p, false));
      out += ValueText(v);
    }
    return json(out);
  }

 private:
  Result<json> One(const Piece& p, bool whole) {
    switch (p.kind) {
      case PieceKind::kConstant:
        return json(p.inner);
      case PieceKind::kVariable:
        return Variable(p, whole);
      case PieceKind::kTime:
        return Time(p);
      case PieceKind::kSystemVariable:
        return SystemVariable(p);
      case PieceKind::kScript:
        return Script(p);
    }
    return json(nullptr);
  }

  // Looks the path up directly first; a record reference is tried only when that finds nothing. A
  // path found by neither way gives null, not an error.
  Result<json> Variable(const Piece& p, bool whole) {
    const std::string& path = p.inner;
    if (auto v = JsonPathGet(vars_, path)) {
      if (whole || !(v->is_object() || v->is_array())) return *v;
      // Handled first because the quote test below reads the characters on both sides of the
      // piece, which do not exist at the ends of the text.
      if (p.start == 0 || p.end == text_.size()) return json(v->dump());
      // Between double quotes the inserted JSON has its own quotes escaped: {"a":1} goes in as
      // {\"a\":1}, so they do not close the surrounding text.
      if (text_[p.start - 1] == '"' && text_[p.end] == '"') return json(ReplaceAll(v->dump(), "\"", "\\\""));
      return *v;
    }
    if (path.find("#$") != std::string::npos) return Record(path);
    return json(nullptr);
  }

  // "a.#$user.name": the record named by a.#$userid and a.#$user_tableName, then "name" in it.
  Result<json> Record(const std::string& path) {
    std::vector<std::string> segs;
    for (std::size_t from = 0;;) {
      std::size_t dot = path.find('.', from);
      segs.push_back(path.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
      if (dot == std::string::npos) break;
      from = dot + 1;
    }
    std::size_t ref_end = 0;
    while (ref_end < segs.size() && segs[ref_end].rfind("#$", 0) != 0) ++ref_end;
    // Fails when no segment starts with "#$" or when nothing follows the one that does, as in
    // "a.#$user", which names a record but no field.
    if (ref_end + 1 >= segs.size()) return Error::Plain(fmt::format("模版 {} 配置格式不正确", path));
    std::string ref, rest;
    // For "a.#$user.name" ref_end is 1, so ref becomes "a.#$user" and rest "name"; the suffixes
    // added below then give the paths of the id and the table name.
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string& part = i <= ref_end ? ref : rest;
      if (!part.empty()) part += '.';
      part += segs[i];
    }
    DS_ASSIGN_OR_RETURN(std::string project, Project());
    std::string id = TextAt(vars_, ref + "id");
    if (id.empty()) return Error::Plain(fmt::format("模版 {} ID变量为空", path));
    std::string kind = TextAt(vars_, ref + "_tableName");
    if (kind.empty()) return Error::Plain(fmt::format("模版 {} 表名变量为空", path));
    if (!env_.platform) return Error::Plain("platform client not configured");
    auto record = env_.platform->GetRecord(project, kind, id);
    if (!record.ok()) {
      const Error& e = record.error();
      if (kind == "table") return Errorf(e, "查询工作表错误:{}", e);
      if (kind == "department") return Errorf(e, "查询部门错误:{}", e);
      if (kind == "user") return Errorf(e, "查询用户错误:{}", e);
      return Errorf(e, "查询表失败,表:{},id:{},错误:{}", kind, id, e);
    }
    // A field the record lacks gives null; only a failed lookup of the record is an error.
    auto v = JsonPathGet(*record, rest);
    return v ? *v : json(nullptr);
  }

  Result<std::string> Project() {
    std::string project = TextAt(vars_, "#project");
    if (project.empty()) return Error::Plain("项目id变量为空");
    return project;
  }

  Result<json> Time(const Piece& p) {
    std::string_view suffix = Trim(p.inner);
    const auto now = env_.clock ? env_.clock->Now() : std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // The suffix ".date" gives the date alone; any other suffix gives date and time, in the
    // process's local time zone.
    std::strftime(buf, sizeof buf, suffix == ".date" ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S", &tm);
    return json(buf);
  }

  Result<json> SystemVariable(const Piece& p) {
    std::string name(Trim(p.inner));
    DS_ASSIGN_OR_RETURN(std::string project, Project());
    log::Debug(env_.log, "查询项目 {} 系统变量: {}", project, name);
    if (!env_.system_variables) return Error::Plain("查询系统变量失败,变量:" + name + ",错误:not configured");
    auto record = env_.system_variables->Get(project, name);
    if (!record.ok()) return Errorf(record.error(), "查询系统变量失败,变量:{},错误:{}", name, record.error());
    // A record that is not an object, or has no "value" member, gives null rather than an error.
    if (!record->is_object()) return json(nullptr);
    return record->value("value", json(nullptr));
  }

  // Builds a JavaScript expression from the child pieces. Constants are copied as code, while
  // other children become parameters named by their position: a variable followed by " + 1" gives
  // "v__variable$0 + 1". Values travel as data, so a text needs no quoting in the code.
  Result<json> Script(const Piece& p) {
    std::string code;
    json params = json::object();
    for (std::size_t i = 0; i < p.children.size(); ++i) {
      const Piece& child = p.children[i];
      if (child.kind == PieceKind::kConstant) {
        code += child.inner;
        continue;
      }
      std::string name = std::string(kScriptVariable) + std::to_string(i);
      DS_ASSIGN_OR_RETURN(json v, One(child, false));
      params[name] = std::move(v);
      code += name;
    }
    if (!env_.scripts) return Error::Plain("script runner not configured");
    // The with statement makes the members of param visible as plain names, which is how the
    // generated names find their values.
    std::string script = "function handler(param){with(param) {return " + code + " }}";
    DS_ASSIGN_OR_RETURN(json result, env_.scripts->Run(script, {params}));
    // A generated name inside a JavaScript string literal is plain text and is not resolved. It
    // then shows up in the result, which is reported as an error in the expression.
    if (ValueText(result).find(kScriptVariable) != std::string::npos) {
      return Error::Plain(fmt::format("脚本 {} 模版表达式错误", text_.substr(p.start, p.end - p.start)));
    }
    return result;
  }

  const TemplateEnv& env_;
  const json& vars_;
  std::string_view text_;
};

// Recurses through objects and lists and builds a new value; the input is left unchanged.
Result<json> Convert(const TemplateEnv& env, const json& vars, const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    DS_ASSIGN_OR_RETURN(json v, EvaluateTemplate(env, vars, text));
    // Runs after evaluation, so "@#$" coming from a variable's value is replaced too. A result
    // that is not a text skips this step.
    if (v.is_string()) return json(ReplaceAll(v.get<std::string>(), "@#$", "$"));
    return v;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) {
      DS_ASSIGN_OR_RETURN(json c, Convert(env, vars, v));
      // Keys are not evaluated as templates. If two keys become equal after the replacement, the
      // later one overwrites the earlier.
      out[ReplaceAll(k, "@#$", "$")] = std::move(c);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) {
      DS_ASSIGN_OR_RETURN(json c, Convert(env, vars, v));
      out.push_back(std::move(c));
    }
    return out;
  }
  return value;
}

}  // namespace

Result<json> EvaluateTemplate(const TemplateEnv& env, const json& variables, std::string_view text) {
  auto pieces = ParseTemplate(text);
  if (!pieces.ok()) return Errorf(pieces.error(), "解析模版[{}]错误,{}", text, pieces.error());
  Evaluator ev(env, variables, text);
  auto v = ev.Pieces(*pieces);
  if (!v.ok()) return Errorf(v.error(), "处理模版[{}]变量错误,{}", text, v.error());
  return v;
}

Result<json> ConvertVariable(const TemplateEnv& env, std::string_view variables, const json& value) {
  json vars = ParseJsonOrDiscarded(variables);
  // Malformed variables count as null: path lookups then find nothing, so variable pieces give
  // null and pieces that need the project fail, while constant texts still come through.
  if (vars.is_discarded()) vars = json(nullptr);
  return Convert(env, vars, value);
}

}  // namespace ds::tmpl
