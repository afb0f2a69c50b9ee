#include "http/swagger.h"

#include <map>

namespace ds::http {
namespace {

using ojson = nlohmann::ordered_json;

// "/ds/group/:id" → "/group/{id}" (relative to the base path "/ds") and the parameter names.
std::string SwaggerPath(const std::string& pattern, const std::string& base,
                        std::vector<std::string>* params) {
  std::string p = !base.empty() && pattern.rfind(base, 0) == 0 ? pattern.substr(base.size()) : pattern;
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    if ((p[i] == ':' || p[i] == '*') && (i == 0 || p[i - 1] == '/')) {
      size_t end = p.find('/', i);
      std::string name = p.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      params->push_back(name);
      out += "{" + name + "}";
      i = end == std::string::npos ? p.size() : end;
    } else {
      out += p[i++];
    }
  }
  return out.empty() ? "/" : out;
}

bool HasBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

ojson Definitions() {
  ojson d;
  d["ErrorItem"] = {{"type", "object"},
                    {"properties",
                     {{"code", {{"type", "integer"}}},
                      {"message", {{"type", "string"}}},
                      {"field", {{"type", "string"}}},
                      {"detail", {{"type", "string"}}}}}};
  d["InsertedIDResult"] = {{"type", "object"}, {"properties", {{"InsertedID", {{"type", "string"}}}}}};
  d["StatusResult"] = {{"type", "object"},
                       {"properties", {{"status", {{"type", "string"}, {"enum", {"OK", "ERROR", "FAIL"}}}}}}};
  d["tokenInfo"] = {{"type", "object"},
                    {"properties",
                     {{"access_token", {{"type", "string"}}},
                      {"token_type", {{"type", "string"}}},
                      {"expires_at", {{"type", "integer"}}}}}};
  return d;
}

}  // namespace

ojson SwaggerDocument(const std::vector<RouteInfo>& routes, const ApiDescription& about) {
  ojson doc;
  doc["swagger"] = "2.0";
  doc["info"] = {{"title", about.title}, {"description", about.description}, {"version", about.version}};
  doc["basePath"] = about.base_path;
  doc["schemes"] = {"http", "https"};
  doc["securityDefinitions"] = {
      {"ApiKeyAuth", {{"type", "apiKey"}, {"in", "header"}, {"name", "Authorization"}}}};
  ojson paths = ojson::object();
  for (const auto& r : routes) {
    std::vector<std::string> names;
    std::string path = SwaggerPath(r.pattern, about.base_path, &names);
    ojson params = ojson::array();
    for (const auto& n : names) {
      params.push_back({{"name", n}, {"in", "path"}, {"required", true}, {"type", "string"}});
    }
    params.push_back(
        {{"name", "x-request-project"}, {"in", "header"}, {"required", false}, {"type", "string"}});
    if (r.method == "GET" || r.method == "DELETE") {
      params.push_back({{"name", "query"}, {"in", "query"}, {"required", false}, {"type", "string"}});
    }
    if (HasBody(r.method)) {
      params.push_back(
          {{"name", "body"}, {"in", "body"}, {"required", false}, {"schema", {{"type", "object"}}}});
    }
    std::string lower = r.method;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[path][lower] = {
        {"tags", {r.tag}},
        {"summary", r.summary},
        {"security", ojson::array({{{"ApiKeyAuth", ojson::array()}}})},
        {"produces", {"application/json"}},
        {"parameters", params},
        {"responses",
         {{"200", {{"description", "OK"}}},
          {"400", {{"description", "请求错误"}, {"schema", {{"$ref", "#/definitions/ErrorItem"}}}}},
          {"401", {{"description", "令牌无效"}, {"schema", {{"$ref", "#/definitions/ErrorItem"}}}}}}}};
  }
  doc["paths"] = std::move(paths);
  doc["definitions"] = Definitions();
  return doc;
}

std::string SwaggerPage(const std::string& doc_url, const std::string& title) {
  // A small renderer of its own: the page must work where the internet is out of reach.
  return R"HTML(<!DOCTYPE html>
<html lang="zh"><head><meta charset="utf-8"><title>)HTML" +
         title + R"HTML(</title>
<style>
body{font-family:sans-serif;margin:2em;color:#222}
.op{border:1px solid #ccc;border-radius:4px;margin:.4em 0}
.op>summary{padding:.4em;cursor:pointer}
.m{display:inline-block;min-width:5em;font-weight:bold}
.GET{color:#1565c0}.POST{color:#2e7d32}.PUT{color:#ef6c00}.PATCH{color:#6a1b9a}.DELETE{color:#c62828}
pre{background:#f6f6f6;padding:.6em;overflow:auto}
</style></head><body>
<h1 id="title"></h1><p id="desc"></p><div id="ops"></div>
<details id="models"><summary>Models</summary><pre id="defs"></pre></details>
<script>
fetch(")HTML" +
         doc_url + R"HTML(").then(r => r.json()).then(doc => {
  document.getElementById('title').textContent = doc.info.title;
  document.getElementById('desc').textContent = doc.info.description + ' (basePath ' + doc.basePath +
      ', schemes ' + doc.schemes.join(', ') + ')';
  const ops = document.getElementById('ops');
  for (const [path, methods] of Object.entries(doc.paths)) {
    for (const [m, op] of Object.entries(methods)) {
      const d = document.createElement('details');
      d.className = 'op';
      const s = document.createElement('summary');
      const b = document.createElement('span');
      b.className = 'm ' + m.toUpperCase();
      b.textContent = m.toUpperCase();
      s.appendChild(b);
      s.appendChild(document.createTextNode(doc.basePath + path + '  ' + (op.summary || '')));
      d.appendChild(s);
      const pre = document.createElement('pre');
      pre.textContent = JSON.stringify({parameters: op.parameters, responses: op.responses}, null, 2);
      d.appendChild(pre);
      ops.appendChild(d);
    }
  }
  document.getElementById('defs').textContent = JSON.stringify(doc.definitions, null, 2);
});
</script></body></html>
)HTML";
}

}  // namespace ds::http
