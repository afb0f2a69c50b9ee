/*
 * Builds a Swagger 2.0 document from the route table and the owner's description, and supplies the
 * page that shows it. SwaggerDocument rewrites each route's pattern into a document path, looks up
 * the owner's entry for it and uses generic parameters where there is none. The page comes in two
 * forms: one HTML string that fetches the document and lists its operations itself, or the Swagger
 * UI files read from disk, joined by a generated index page and initializer.
 */
#include "http/swagger.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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
  // A pattern equal to the base leaves nothing, and a Swagger path must begin with a slash.
  return out.empty() ? "/" : out;
}

// "get" + "/group/{id}" → "get_group_id": stable names for clients generated from the document.
std::string OperationId(const std::string& lower_method, const std::string& path) {
  // `lower_method` must not be empty, because id.back() is read without a length check. With "/"
  // as the path, "get" grows to "get_" and is trimmed back to "get".
  std::string id = lower_method;
  for (char c : path) {
    // A run of other characters becomes one underscore: in "/group/{id}" the second slash adds it
    // and the opening brace adds none; the one from the closing brace is trimmed at the end.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      id += c;
    } else if (id.back() != '_') {
      id += '_';
    }
  }
  while (id.back() == '_') id.pop_back();
  return id;
}

bool HasBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Schemas put into every document. ErrorItem must stay, since the 400 and 401 answers of each
// operation refer to it by name.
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
      {"ApiKeyAuth",
       {{"type", "apiKey"},
        {"in", "header"},
        {"name", "Authorization"},
        {"description",
         "the access token, as \"Bearer <token>\" (the API page adds \"Bearer \" when missing)"}}}};
  ojson paths = ojson::object();
  for (const auto& r : routes) {
    std::vector<std::string> names;
    std::string path = SwaggerPath(r.pattern, about.base_path, &names);
    // The key is the method and the full pattern, base included, so for the route "/ds/group/:id"
    // an entry stored as "GET /group/:id" would not be found.
    const auto described = about.operations.find(r.method + " " + r.pattern);
    const ApiDescription::Operation* op = described == about.operations.end() ? nullptr : &described->second;
    ojson params = ojson::array();
    for (const auto& n : names) {
      params.push_back({{"name", n}, {"in", "path"}, {"required", true}, {"type", "string"}});
    }
    params.push_back({{"name", "x-request-project"},
                      {"in", "header"},
                      {"required", false},
                      {"type", "string"},
                      {"description", "project of the request (\"default\" when absent)"}});
    // An entry's query list replaces the generic "query" parameter even when it is empty; the
    // generic one is for GET and DELETE routes without an entry.
    if (op) {
      for (const auto& q : op->query) params.push_back(q);
    } else if (r.method == "GET" || r.method == "DELETE") {
      params.push_back({{"name", "query"}, {"in", "query"}, {"required", false}, {"type", "string"}});
    }
    // A described body is listed whatever the method. The generic object body is added only for a
    // route with no entry at all.
    if (op && !op->body.is_null()) {
      params.push_back(
          {{"name", "body"}, {"in", "body"}, {"required", op->body_required}, {"schema", op->body}});
    } else if (!op && HasBody(r.method)) {
      params.push_back(
          {{"name", "body"}, {"in", "body"}, {"required", false}, {"schema", {{"type", "object"}}}});
    }
    std::string lower = r.method;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ojson ok = {{"description", "OK"}};
    if (op && !op->answer.is_null()) ok["schema"] = op->answer;
    ojson operation = {{"tags", {r.tag}}, {"summary", r.summary}, {"operationId", OperationId(lower, path)}};
    if (op && !op->description.empty()) operation["description"] = op->description;
    // The name must match the key under securityDefinitions; the list of scopes is empty because
    // an API key has none.
    operation["security"] = ojson::array({{{"ApiKeyAuth", ojson::array()}}});
    if (HasBody(r.method)) operation["consumes"] = {"application/json"};
    operation["produces"] = {"application/json"};
    operation["parameters"] = std::move(params);
    operation["responses"] = {
        {"200", std::move(ok)},
        {"400", {{"description", "请求错误"}, {"schema", {{"$ref", "#/definitions/ErrorItem"}}}}},
        {"401", {{"description", "令牌无效"}, {"schema", {{"$ref", "#/definitions/ErrorItem"}}}}}};
    // Routes that share a path share one object: GET and PUT on "/group/{id}" become its "get" and
    // "put". A second route with the same path and method replaces the first.
    paths[path][lower] = std::move(operation);
  }
  doc["paths"] = std::move(paths);
  ojson definitions = Definitions();
  // Copied after the built-in schemas, so an owner's schema of the same name takes the place of
  // the built-in one.
  for (const auto& [name, schema] : about.definitions.items()) definitions[name] = schema;
  doc["definitions"] = std::move(definitions);
  return doc;
}

// `doc_url` goes into a double-quoted script string as it stands, so it must hold no quotes or
// backslashes. `title` fills only the browser tab; the heading comes from the fetched document,
// whose strings are set through textContent and so appear as text, not markup.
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

namespace {

// The links are relative, so the page must be served beside the files of LoadSwaggerUi under the
// same names. The div's id must equal the initializer's dom_id.
std::string IndexPage(const std::string& title) {
  return R"HTML(<!DOCTYPE html>
<html lang="zh">
<head>
<meta charset="utf-8">
<title>)HTML" +
         title + R"HTML(</title>
<link rel="stylesheet" type="text/css" href="swagger-ui.css">
<link rel="icon" type="image/png" href="favicon-32x32.png" sizes="32x32">
<link rel="icon" type="image/png" href="favicon-16x16.png" sizes="16x16">
</head>
<body>
<div id="swagger-ui"></div>
<script src="swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="swagger-initializer.js" charset="UTF-8"></script>
</body>
</html>
)HTML";
}

// The page's settings: our document only (no address bar to load another), no call to the public
// validator, the models section collapsed, and the token scheme's "Bearer " added when a user pastes
// the bare token.
std::string Initializer(const std::string& doc_url) {
  // dump() writes the address as a quoted and escaped JSON string, which also serves as a script
  // literal. The interceptor tests the start of the header: "abc" is sent as "Bearer abc", and
  // "Bearer abc" stays as it is.
  return "window.onload = function () {\n"
         "  window.ui = SwaggerUIBundle({\n"
         "    url: " +
         nlohmann::json(doc_url).dump() +
         ",\n"
         "    dom_id: '#swagger-ui',\n"
         "    deepLinking: true,\n"
         "    defaultModelsExpandDepth: 0,\n"
         "    validatorUrl: null,\n"
         "    presets: [SwaggerUIBundle.presets.apis],\n"
         "    layout: 'BaseLayout',\n"
         "    requestInterceptor: function (req) {\n"
         "      var a = req.headers && req.headers.Authorization;\n"
         "      if (a && a.indexOf('Bearer ') !== 0) req.headers.Authorization = 'Bearer ' + a;\n"
         "      return req;\n"
         "    }\n"
         "  });\n"
         "};\n";
}

}  // namespace

Result<std::map<std::string, StaticFile>> LoadSwaggerUi(const std::string& dir, const std::string& doc_url,
                                                        const std::string& title) {
  static const std::pair<const char*, const char*> kFiles[] = {
      {"swagger-ui-bundle.js", "application/javascript; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"favicon-32x32.png", "image/png"},
      {"favicon-16x16.png", "image/png"},
  };
  std::map<std::string, StaticFile> files;
  for (const auto& [name, type] : kFiles) {
    const std::filesystem::path path = std::filesystem::path(dir) / name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    if (in) body << in.rdbuf();
    // All or nothing: the first file that cannot be opened or turns out empty ends the load.
    // Emptiness needs its own test, because copying an empty buffer marks `body` as failed and not
    // `in`.
    if (!in || body.str().empty()) return Error::Plain("Swagger UI file missing: " + path.string());
    files[name] = {type, body.str()};
  }
  files["index.html"] = {"text/html; charset=utf-8", IndexPage(title)};
  files["swagger-initializer.js"] = {"application/javascript; charset=utf-8", Initializer(doc_url)};
  return files;
}

std::string FindSwaggerUiDir(const std::string& packages_dir) {
  namespace fs = std::filesystem;
  if (!packages_dir.empty()) return (fs::path(packages_dir) / "swagger-ui").string();
  std::error_code ec;
  std::vector<fs::path> candidates;
  // On Linux this link leads to the running executable: /opt/ds/server gives
  // /opt/ds/packages/swagger-ui. When it cannot be read, that candidate is left out.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path() / "packages" / "swagger-ui");
  // Added in every case, so the list is never empty and back() below is valid. It is also the
  // answer when no candidate exists, which lets the loader's error name a path.
  candidates.push_back(fs::current_path(ec) / "packages" / "swagger-ui");
  for (const auto& c : candidates) {
    if (fs::is_directory(c, ec)) return c.string();
  }
  return candidates.back().string();
}

}  // namespace ds::http
