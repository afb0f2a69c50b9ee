/*
 * Texts in JSON, YAML and XML become trees with lower-case keys, which are merged, decrypted and
 * decoded into a Config. Load drives this: it merges file and environment, decrypts a copy and
 * decodes it, and the result tells whether etcd is asked too. The remote pass starts again from
 * the undecrypted local tree, so merging always comes before decryption. Defaults go on last, to
 * the Config that is returned. Load does not call Validate, which expects a Config that already
 * has its defaults.
 */
#include "config/loader.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "common/json_text.h"
#include "config/detail/decode.h"

namespace ds::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Keys that differ in case alone fall together. Two objects are merged: {"App": {"a": 1}, "APP":
// {"b": 2}} gives {"app": {"a": 1, "b": 2}}. Otherwise the value visited last wins; iteration is
// in byte order, so App beats APP.
Tree LowerKeys(const Tree& t) {
  if (t.is_object()) {
    Tree out = Tree::object();
    for (auto& [k, v] : t.items()) {
      auto key = Lower(k);
      if (out.contains(key) && out[key].is_object() && v.is_object()) {
        Merge(out[key], LowerKeys(v));
      } else {
        out[key] = LowerKeys(v);
      }
    }
    return out;
  }
  if (t.is_array()) {
    Tree out = Tree::array();
    for (auto& v : t) out.push_back(LowerKeys(v));
    return out;
  }
  return t;
}

// Documents nest at most this deep. A YAML alias may name a node that contains it (a: &x {b: *x}), and
// any format can nest deep enough to exhaust the stack of the recursive conversions below.
constexpr int kMaxDocumentDepth = kMaxJsonDepth;

Error TooDeep() {
  return Error::Plain("the document nests deeper than " + std::to_string(kMaxDocumentDepth) +
                      " levels (or a YAML alias refers to a node that contains it)");
}

// The root has depth 0 and each enclosing map or sequence adds one. The limit is tested on
// entering a container, so a scalar may still sit inside the deepest one. An alias is followed
// like an ordinary node, which is why a cycle ends at the limit.
Result<Tree> FromYaml(const YAML::Node& n, int depth = 0) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      if (depth >= kMaxDocumentDepth) return TooDeep();
      Tree out = Tree::object();
      for (auto it = n.begin(); it != n.end(); ++it) {
        DS_ASSIGN_OR_RETURN(Tree v, FromYaml(it->second, depth + 1));
        // A key that is itself a map or sequence makes as<std::string>() throw, which
        // ParseDocument turns into an error.
        out[it->first.as<std::string>()] = std::move(v);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      if (depth >= kMaxDocumentDepth) return TooDeep();
      Tree out = Tree::array();
      for (auto it = n.begin(); it != n.end(); ++it) {
        DS_ASSIGN_OR_RETURN(Tree v, FromYaml(*it, depth + 1));
        out.push_back(std::move(v));
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      return Tree(n.Scalar());  // typed when decoded into Config
    default:
      return Tree(nullptr);
  }
}

// An element without child elements becomes its text, empty when it has none. With child elements
// it becomes an object keyed by their names, and text between them is dropped. Attributes are not
// read.
Result<Tree> FromXml(const pugi::xml_node& n, int depth = 0) {
  bool has_elements = false;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element) has_elements = true;
  }
  if (!has_elements) return Tree(std::string(n.text().get()));
  if (depth >= kMaxDocumentDepth) return TooDeep();
  Tree out = Tree::object();
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string name = c.name();
    DS_ASSIGN_OR_RETURN(Tree v, FromXml(c, depth + 1));
    if (out.contains(name)) {  // repeated elements form a list
      if (!out[name].is_array() || !out[name].contains("__xml_list__")) {
        Tree list = Tree::array();
        list.push_back(out[name]);
        out[name] = Tree::object({{"__xml_list__", list}});
      }
      out[name]["__xml_list__"].push_back(v);
    } else {
      out[name] = v;
    }
  }
  for (auto& [k, v] : out.items()) {
    if (v.is_object() && v.contains("__xml_list__")) v = v["__xml_list__"];
  }
  return out;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64. Strict: returns false on any defect; `out` then holds the whole quanta decoded
// before the defect.
bool Base64Decode(std::string_view in, std::string& out) {
  // Four characters give 24 bits, cut into up to three bytes: "QUJD" has the values 16, 20, 9 and
  // 3, hence 0x414243, which is "ABC". "QQ==" has two padding marks and gives the single byte "A".
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    if (in.size() - i < 4) return false;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = in[i + k];
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    if (pad > 0 && i + 4 != in.size()) return false;
    uint32_t triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((triple >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((triple >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(triple & 0xff);
    i += 4;
  }
  return true;
}

// Replaces marked texts in place and leaves keys and other scalars alone. A replaced text is not
// looked at again, so an ENC value that decodes to "AES(…)" keeps that text. An error ends the
// walk with the tree partly replaced.
Status DecryptValue(Tree& t, const std::optional<std::string>& key) {
  if (t.is_object() || t.is_array()) {
    for (auto& v : t) DS_RETURN_IF_ERROR(DecryptValue(v, key));
    return Ok();
  }
  if (!t.is_string()) return Ok();
  const std::string s = t.get<std::string>();
  if (s.size() >= 4 && s.rfind("ENC(", 0) == 0 && s.back() == ')') {
    t = DecodeEnc(std::string_view(s).substr(4, s.size() - 5));
  } else if (s.size() >= 5 && s.rfind("AES(", 0) == 0 && s.back() == ')') {
    if (!key) {
      return Error::Plain("解析密码错误,no configuration key: set DS_CONFIG_KEY or DS_CONFIG_KEY_FILE");
    }
    auto plain = DecryptAes(std::string_view(s).substr(4, s.size() - 5), *key);
    if (!plain.ok()) return Error::Plain("解析密码错误," + plain.error().Text());
    t = *plain;
  }
  return Ok();
}

// The result keeps its dot and its case, so ".JSON" does not match ".json" in the callers. A dot
// before the last slash belongs to a directory: "conf.d/app" has no extension.
std::string Extension(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Matches password, secret and key anywhere in the name, so "SigningKey" counts. The short names
// must match whole, as "sk" would otherwise also hit "task".
template <typename T>
bool IsSecretName(const T& name) {
  std::string n = Lower(name);
  return n.find("password") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("key") != std::string::npos || n == "sk" || n == "ak" || n == "migratepw";
}

// Visitor that PrintableJson passes to Config::Visit. A nested record gets a Printer of its own,
// whose finished object becomes one member of the outer one. List elements are judged by the name
// of their list.
struct Printer {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  template <typename T>
  void operator()(const char* name, T& value) {
    out[name] = Encode(name, value);
  }
  template <typename T>
  static nlohmann::ordered_json Encode(const char* name, T& value) {
    if constexpr (detail::IsRecord<T>::value) {
      Printer p;
      value.Visit(p);
      return p.out;
    } else if constexpr (detail::IsVector<T>::value) {
      auto arr = nlohmann::ordered_json::array();
      for (auto& e : value) arr.push_back(Encode(name, e));
      return arr;
    } else if constexpr (std::is_same_v<T, std::string>) {
      // An empty secret is printed as empty, which shows that it is not set.
      if (IsSecretName(std::string(name)) && !value.empty()) return "******";
      return value;
    } else if constexpr (std::is_same_v<T, StringMap>) {
      auto obj = nlohmann::ordered_json::object();
      for (auto& [k, v] : value) obj[k] = IsSecretName(k) && !v.empty() ? std::string("******") : v;
      return obj;
    } else {
      return value;
    }
  }
};

}  // namespace

// The three formats all end in LowerKeys, because Merge matches keys exactly. The parsers may
// throw; the catch turns that into an error result, so callers have one kind of failure to handle.
Result<Tree> ParseDocument(std::string_view text, std::string_view ext) {
  try {
    if (ext == ".json") {
      DS_ASSIGN_OR_RETURN(Tree t, ParseJsonText(text, kMaxDocumentDepth));
      return LowerKeys(t);
    }
    if (ext == ".yaml") {
      YAML::Node n = YAML::Load(std::string(text));
      DS_ASSIGN_OR_RETURN(Tree t, FromYaml(n));
      if (t.is_null()) t = Tree::object();
      if (!t.is_object()) return Error::Plain("the YAML document is not a mapping");
      return LowerKeys(t);
    }
    if (ext == ".xml") {
      pugi::xml_document doc;
      auto r = doc.load_buffer(text.data(), text.size());
      if (!r) return Error::Plain(std::string("XML: ") + r.description());
      // The root element's own name is dropped: a root "config" holding "app" gives {"app": …}. A
      // root without child elements converts to a bare text and is replaced by an empty object.
      DS_ASSIGN_OR_RETURN(Tree t, FromXml(doc.document_element()));
      if (!t.is_object()) t = Tree::object();
      return LowerKeys(t);
    }
  } catch (const std::exception& e) {
    return Error::Plain(e.what());
  }
  return Error::Plain("unsupported configuration file extension \"" + std::string(ext) +
                      "\" (use .json, .yaml or .xml)");
}

Result<Tree> ReadDocumentFile(const std::string& path) {
  std::string ext = Extension(path);
  if (ext != ".json" && ext != ".yaml" && ext != ".xml") {
    return Error::Plain("unsupported configuration file extension \"" + ext +
                        "\" (use .json, .yaml or .xml)");
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error::Plain("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return Error::Plain("read " + path + ": " + std::strerror(errno));
  return ParseDocument(ss.str(), ext);
}

// "APP.SERVER.GRPC.LIMIT=8" gives {"app": {"server": {"grpc": {"limit": "8"}}}}. Values stay text
// until Decode converts them. Variables are not filtered by a prefix, so PATH becomes the
// top-level key "path". A null envp gives an empty object.
Tree EnvironmentTree(char** envp) {
  Tree out = Tree::object();
  for (char** e = envp; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name = Lower(kv.substr(0, eq));
    std::string value(kv.substr(eq + 1));
    Tree* node = &out;
    size_t start = 0;
    bool bad = false;
    while (true) {
      auto dot = name.find('.', start);
      std::string seg = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // An empty segment, as in "a..b" or "a.", ends the entry without storing its value.
      if (seg.empty()) {
        bad = true;
        break;
      }
      if (dot == std::string::npos) {
        if (!bad) (*node)[seg] = value;
        break;
      }
      // A plain value in the way gives place to an object, so the later variable wins: A=1 then
      // A.B=2 leaves {"a": {"b": "2"}}, the other order {"a": "1"}.
      if (!node->contains(seg) || !(*node)[seg].is_object()) (*node)[seg] = Tree::object();
      node = &(*node)[seg];
      start = dot + 1;
    }
  }
  return out;
}

// Lists are replaced whole, not joined, and a null in over replaces too. {"a": {"x": 1, "y": 2}}
// with {"a": {"y": 3}} over it becomes {"a": {"x": 1, "y": 3}}.
void Merge(Tree& base, const Tree& over) {
  if (!base.is_object() || !over.is_object()) {
    base = over;
    return;
  }
  for (auto& [k, v] : over.items()) {
    if (base.contains(k) && base[k].is_object() && v.is_object()) {
      Merge(base[k], v);
    } else {
      base[k] = v;
    }
  }
}

std::string DecodeEnc(std::string_view inner) {
  std::string out;
  // The status is not used: a defect ends the text after the last whole quantum instead of
  // failing, so "QUJD*" gives "ABC".
  Base64Decode(inner, out);
  return out;
}

Result<std::string> DecryptAes(std::string_view inner, std::string_view key) {
  if (key.size() != 32) return Error::Plain("the configuration key must be 32 bytes");
  std::string data;
  if (!Base64Decode(inner, data)) return Error::Plain("illegal base64 data");
  if (data.empty() || data.size() % 16 != 0) return Error::Plain("crypto/cipher: input not full blocks");
  std::string out(data.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                                      reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<const unsigned char*>(key.data())) == 1;
  // With its own padding handling on, the library would hold back the last block until a final
  // call. Switched off, EVP_DecryptUpdate writes all blocks at once and the padding is cut below.
  // The init call must come first.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  ok = ok && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                               reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Error::Plain("AES decryption failed");
  out.resize(static_cast<size_t>(len));
  // The last byte tells how many bytes to cut: 32 decrypted bytes ending in 5 leave 27. A count of
  // 0 cuts nothing, and one equal to the whole length leaves an empty text.
  size_t pad = static_cast<unsigned char>(out.back());
  if (pad > out.size()) return Error::Plain("the padding is longer than the value");
  out.resize(out.size() - pad);
  return out;
}

Status DecryptTree(Tree& tree, const std::optional<std::string>& aes_key) {
  return DecryptValue(tree, aes_key);
}

// The variable wins; the file is opened only when the variable is unset or empty. Having no key is
// a success with an empty optional, but a key of the wrong length fails even if no AES value
// occurs.
Result<std::optional<std::string>> AesKeyFromEnvironment(char** envp) {
  std::string key, file;
  for (char** e = envp; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("DS_CONFIG_KEY=", 0) == 0) key = std::string(kv.substr(14));
    if (kv.rfind("DS_CONFIG_KEY_FILE=", 0) == 0) file = std::string(kv.substr(19));
  }
  if (key.empty() && !file.empty()) {
    std::ifstream f(file, std::ios::binary);
    if (!f) return Error::Plain("解析密码错误,cannot read DS_CONFIG_KEY_FILE " + file);
    std::stringstream ss;
    ss << f.rdbuf();
    key = ss.str();
    // A file of 32 bytes plus "\n" passes. With "\r\n" the "\r" stays, and the length check below
    // fails on 33 bytes.
    if (!key.empty() && key.back() == '\n') key.pop_back();
  }
  if (key.empty()) return std::optional<std::string>{};
  if (key.size() != 32) return Error::Plain("解析密码错误,the configuration key must be 32 bytes");
  return std::optional<std::string>(key);
}

// The decoder records trouble in d.error instead of returning it, so the text must be checked
// after the visit and before c is handed out.
Result<Config> Decode(const Tree& tree) {
  Config c;
  detail::Decoder d(tree, "");
  c.Visit(d);
  if (!d.error.empty()) return Error::Plain(d.error);
  return c;
}

// Zero, negative and empty count as not set, so such a value cannot be chosen here. CacheSec ends
// up within 1 to 600: 0 becomes 60 and 1000 becomes 600. A second call changes nothing.
void ApplyDefaults(Config& c) {
  if (c.CacheSec <= 0) c.CacheSec = 60;
  if (c.CacheSec > 600) c.CacheSec = 600;
  // MiB. gRPC holds a whole message in memory before the call runs: the default stays small.
  if (c.App.Server.GRPC.Limit <= 0) c.App.Server.GRPC.Limit = 4;
  if (c.App.RunMode.empty()) c.App.RunMode = "debug";
  // This is not the App.EtcdConfig that Load passes to the remote fetch; that one gets no default,
  // and leaving it empty turns the remote pass off.
  if (c.App.API.EtcdConfig.empty()) c.App.API.EtcdConfig = "/vortel/config/pro.json";
  if (c.App.API.Timeout <= 0) c.App.API.Timeout = 120;
  if (c.App.Database.LogLevel <= 0) c.App.Database.LogLevel = 3;
  if (c.App.Script.TimeoutSec <= 0) c.App.Script.TimeoutSec = 10;
  if (c.App.Script.HeapMB <= 0) c.App.Script.HeapMB = 64;
}

// Returns the first failed check. Run it after ApplyDefaults, since an empty run mode is refused
// here.
Status Validate(const Config& c) {
  const auto& m = c.App.RunMode;
  if (m != "debug" && m != "release" && m != "test") {
    return Error::Plain("unknown run mode \"" + m + "\" (accepted modes: debug, release, test)");
  }
  const size_t key = c.App.JWTAuth.SigningKey.size();
  if (key < kMinSigningKeyBytes) {
    return Error::Plain("App.JWTAuth.SigningKey is " + std::to_string(key) + " bytes long; at least " +
                        std::to_string(kMinSigningKeyBytes) +
                        " are required (for example the output of: openssl rand -hex 32)");
  }
  const auto& cors = c.App.CORS;
  if (cors.Enable && cors.AllowCredentials &&
      std::find(cors.AllowOrigins.begin(), cors.AllowOrigins.end(), "*") != cors.AllowOrigins.end()) {
    return Error::Plain(
        "App.CORS: AllowCredentials with AllowOrigins \"*\" would let every web site call the service with "
        "its visitors' credentials; list the allowed origins instead");
  }
  // The count is the requests per second a project may make; zero or less cannot be served.
  if (c.App.RateLimiter.Enable && c.App.RateLimiter.Count <= 0) {
    return Error::Plain("App.RateLimiter.Count must be at least 1 when App.RateLimiter.Enable is true (got " +
                        std::to_string(c.App.RateLimiter.Count) + ")");
  }
  return Ok();
}

std::string PrintableJson(const Config& c) {
  Config copy = c;
  Printer p;
  copy.Visit(p);
  // The false leaves non-ASCII text unescaped, and replace substitutes bytes that are not valid
  // UTF-8, where the default handler would throw.
  return p.out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The file merged with the environment, not yet decrypted: the remote pass merges these same values
// over etcd's and decrypts the result once.
Result<Tree> LocalTree(const LoadInput& in) {
  auto file = ReadDocumentFile(in.file);
  if (!file.ok()) return Error::Plain("load本地配置错误:" + file.error().Text());
  Tree t = std::move(file).value();
  Merge(t, EnvironmentTree(in.envp));
  return t;
}

Result<Config> DecodeAll(const Tree& t, const char* step) {
  auto c = Decode(t);
  if (!c.ok()) return Error::Plain(std::string(step) + c.error().Text());
  return c;
}

}  // namespace

Result<Config> Load(const LoadInput& in) {
  DS_ASSIGN_OR_RETURN(auto key, AesKeyFromEnvironment(in.envp));
  DS_ASSIGN_OR_RETURN(const Tree raw_local, LocalTree(in));
  // raw_local must stay undecrypted for the remote pass. Otherwise a plain text that itself looks
  // like "ENC(…)" would be decoded a second time.
  Tree local = raw_local;
  DS_RETURN_IF_ERROR(DecryptTree(local, key));
  DS_ASSIGN_OR_RETURN(Config cfg, DecodeAll(local, "解析本地配置到map错误:"));
  if (cfg.App.Etcd.Endpoints.empty() || cfg.App.EtcdConfig.empty() || !in.remote) {
    ApplyDefaults(cfg);
    return cfg;
  }
  // Remote pass: etcd's documents, then the file, then the environment.
  auto pairs = in.remote(cfg.App.Etcd, cfg.App.EtcdConfig);
  if (!pairs.ok()) {
    const auto& text = pairs.error().Text();
    if (text.rfind("读配置,", 0) == 0) return pairs.error();  // the connection step names itself
    return Error::Plain("读etcd配置错误:" + text);
  }
  Tree remote = Tree::object();
  // Documents merge in the order fetched, a later one over an earlier one. The format follows the
  // extension of the etcd key, so a key without a supported one fails the whole load.
  for (auto& [k, v] : *pairs) {
    auto doc = ParseDocument(v, Extension(k));
    if (!doc.ok()) return Error::Plain("load etcd配置错误:" + doc.error().Text());
    Merge(remote, *doc);
  }
  Merge(remote, raw_local);
  DS_RETURN_IF_ERROR(DecryptTree(remote, key));
  DS_ASSIGN_OR_RETURN(cfg, DecodeAll(remote, "解析etcd配置到map错误:"));
  ApplyDefaults(cfg);
  return cfg;
}

}  // namespace ds::config
