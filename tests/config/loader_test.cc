/*
 * Checks how the configuration is put together: documents in YAML, JSON or XML become a tree,
 * encoded values in it are decrypted, the environment is laid over it, and the tree is decoded
 * into a Config. Load runs this whole path, with an injected function standing in for the read
 * from etcd. The other tests call single steps, such as decryption, parsing, defaults, validation
 * and printing, directly. Files go into temporary directories and the environment is passed in as
 * an array, so the tests do not depend on the variables of the process.
 */
#include "config/loader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "support/test_env.h"

namespace ds::config {
namespace {

namespace fs = std::filesystem;

// 32 bytes, the key length of AES-256; its first half also serves as the IV.
const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string Base64(const std::string& raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends but leaves out of its return value. Six bytes need 9 here and are cut
  // back to 8 below.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Encrypts the way the operators' tool does: AES-256-CBC, IV = first 16 key bytes, PKCS#7.
std::string AesValue(const std::string& plain) {
  // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough for any input.
  std::string out(plain.size() + 32, '\0');
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto key = reinterpret_cast<const unsigned char*>(kKey.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, key);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Writes the last, padded block behind what the update produced. Seven bytes give nothing in the
  // update and 16 here; 16 bytes give one block in each, and empty text still gives one block.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len + fin));
  return "AES(" + Base64(out) + ")";
}

// Owns a directory with a name of its own and deletes it with its contents at the end of the test,
// also when an ASSERT returns early.
class TempDir {
 public:
  TempDir() : dir_(fs::temp_directory_path() / ("ds-config-" + ds::testing::UniqueSuffix())) {
    fs::create_directories(dir_);
  }
  ~TempDir() { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto p = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test hands its path to Load.
    std::ofstream(p) << text;
    return p.string();
  }

 private:
  fs::path dir_;
};

// A null-terminated environment built from literal entries.
struct Env {
  std::vector<std::string> entries;
  // These point into the strings of entries, so entries must not change once the constructor has
  // run, and a copied Env would still point at the strings of the first.
  std::vector<char*> ptrs;
  explicit Env(std::vector<std::string> e) : entries(std::move(e)) {
    for (auto& s : entries) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
};

TEST(DecryptTest, EncAndAesValues) {
  struct Row {
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"ENC(" + Base64("secret") + ")", "secret"},
      {"ENC()", ""},
      {"ENC(" + Base64("abc") + "!garbage)", "abc"},  // an invalid character ends the decoding
      {"ENC(c2Vj", "ENC(c2Vj"},                       // no closing parenthesis: unchanged
      {"enc(c2Vj)", "enc(c2Vj)"},                     // case matters
      {"${HOME}", "${HOME}"},                         // placeholders are not expanded
      {AesValue("db-pass"), "db-pass"},
      {AesValue(""), ""},
      {AesValue(std::string(16, 'x')), std::string(16, 'x')},  // a whole pad block
  };
  for (const auto& r : rows) {
    // The value sits in a list inside an object, so a row passes only if decryption walks down
    // through both kinds of node.
    Tree t = {{"a", {{"list", {r.in}}}}};
    ASSERT_TRUE(DecryptTree(t, kKey).ok()) << r.in;
    EXPECT_EQ(t["a"]["list"][0], r.want) << r.in;
  }
}

TEST(DecryptTest, BadAesValuesStopWithTheirText) {
  // Three different faults: text that is not base64, five bytes that do not fill a 16-byte block,
  // and no block at all. Even an empty plain text encrypts to one block, so AES() is an error
  // while ENC() is simply empty.
  const std::string rows[] = {"AES(not base64!)", "AES(" + Base64("short") + ")", "AES()"};
  for (const auto& in : rows) {
    Tree t = {{"p", in}};
    auto st = DecryptTree(t, kKey);
    ASSERT_FALSE(st.ok()) << in;
    // rfind with position 0 is a starts-with test; the rest of the message may vary with the
    // fault.
    EXPECT_EQ(st.error().Text().rfind("解析密码错误,", 0), 0u) << st.error().Text();
  }
  Tree t = {{"p", AesValue("x")}};
  EXPECT_FALSE(DecryptTree(t, std::nullopt).ok()) << "an AES value without a key must not pass through";
}

TEST(DecryptTest, PadLongerThanValueFails) {
  // One block whose last byte decrypts to 0xff (> 16): encrypt 16 bytes of 0xff without padding.
  std::string block(16, '\xff'), out(32, '\0');
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto key = reinterpret_cast<const unsigned char*>(kKey.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, key);
  // Without padding, 16 bytes in are exactly 16 bytes out of the update, so there is no final step
  // and the 0xff bytes stay where the reader expects the pad length.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(block.data()), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  EXPECT_FALSE(DecryptAes(Base64(out), kKey).ok());
}

TEST(LoadTest, FormatsMergeWithEnvironmentCaseInsensitively) {
  TempDir dir;
  const std::string yaml = dir.Write("c.yaml", R"(
CacheSec: 5
App:
  ServerName: svc
  Redis: {Addrs: [a:1, b:2]}
  Server: {HTTP: {Port: 8080}, Metadata: {zone: z1}}
  Endpoints: [{Host: h1, Metadata: {k: v}}]
)");
  // The same settings in looser form: names in lower case, both addresses in one text split at the
  // comma, and the port as text.
  const std::string json = dir.Write(
      "c.json",
      R"({"cachesec": 5, "app": {"servername": "svc", "redis": {"addrs": "a:1, b:2"}, "server": {"http": {"port": "8080"}, "metadata": {"zone": "z1"}}, "endpoints": [{"host": "h1", "metadata": {"k": "v"}}]}})");
  // XML has neither lists nor numbers. Repeated Addrs elements must become two entries, the single
  // Endpoints element must still become a list of one, and every value arrives as text.
  const std::string xml =
      dir.Write("c.xml", R"(<config><CacheSec>5</CacheSec><App><ServerName>svc</ServerName>
<Redis><Addrs>a:1</Addrs><Addrs>b:2</Addrs></Redis><Server><HTTP><Port>8080</Port></HTTP><Metadata><zone>z1</zone></Metadata></Server>
<Endpoints><Host>h1</Host><Metadata><k>v</k></Metadata></Endpoints></App></config>)");
  for (const auto& file : {yaml, json, xml}) {
    // Names match in any case, and dots lead into nested objects. PATH stands for the unrelated
    // variables of a real environment, which must not make loading fail.
    Env env({"CACHESEC=7", "app.Server.HTTP.Timeout=30", "App.RunMode=release", "PATH=/bin"});
    auto c = Load({file, env.get(), nullptr});
    ASSERT_TRUE(c.ok()) << file << ": " << c.error().Text();
    EXPECT_EQ(c->CacheSec, 7) << file;  // the environment wins
    EXPECT_EQ(c->App.ServerName, "svc");
    EXPECT_EQ(c->App.Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"})) << file;
    EXPECT_EQ(c->App.Server.HTTP.Port, 8080);
    EXPECT_EQ(c->App.Server.HTTP.Timeout, 30);  // merged into the file's object, not replacing it
    EXPECT_EQ(c->App.Server.Metadata.at("zone"), "z1");
    ASSERT_EQ(c->App.Endpoints.size(), 1u) << file;
    EXPECT_EQ(c->App.Endpoints[0].Metadata.at("k"), "v");
    EXPECT_EQ(c->App.RunMode, "release");
  }
}

TEST(LoadTest, RemotePassSitsBelowFileAndEnvironment) {
  TempDir dir;
  // LocaleDir holds the encoding of "ENC(ZGVidWc=)": decoded once it stays that text in both passes.
  const std::string file =
      dir.Write("c.yaml",
                "App:\n  ServerName: from-file\n  EtcdConfig: /cfg/ds\n  Etcd: {Endpoints: "
                "[e:1]}\n  LocaleDir: ENC(RU5DKFpHVmlkV2M9KQ==)\n");
  Env env({"App.Log.Level=5"});
  std::string asked;
  // Takes the place of etcd and notes the prefix and endpoint it was called with, which shows that
  // the local file was read before the remote pass.
  auto remote = [&](const EtcdSettings& e,
                    const std::string& prefix) -> Result<std::vector<std::pair<std::string, std::string>>> {
    asked = prefix + "@" + e.Endpoints.at(0);
    return std::vector<std::pair<std::string, std::string>>{
        {"/cfg/ds/a.yaml", "App: {ServerName: from-etcd, Swagger: true, Log: {Level: 3}}"},
        {"/cfg/ds/b.json", R"j({"TS2Date": "true", "SQLDebug": "ENC(dHJ1ZQ==)"})j"}};
  };
  // The three sources overlap on purpose. ServerName is in etcd and the file, and the file wins;
  // Log.Level is in etcd and the environment, and the environment's 5 beats 3; Swagger is set in
  // etcd alone and must come through.
  auto c = Load({file, env.get(), remote});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(asked, "/cfg/ds@e:1");
  EXPECT_EQ(c->App.ServerName, "from-file");
  EXPECT_TRUE(c->App.Swagger);
  EXPECT_EQ(c->App.Log.Level, 5);
  EXPECT_TRUE(c->TS2Date);
  // Arrives encoded and as text, so it has to be decrypted before it is decoded as a boolean.
  EXPECT_TRUE(c->SQLDebug);
  EXPECT_EQ(c->App.LocaleDir, "ENC(ZGVidWc=)") << "local values are decrypted once";

  auto failing = [](const EtcdSettings&,
                    const std::string&) -> Result<std::vector<std::pair<std::string, std::string>>> {
    return Error::Plain("context deadline exceeded");
  };
  // A failed read and an unreadable document carry different prefixes, so the message tells which
  // of the two went wrong.
  auto bad = Load({file, env.get(), failing});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "读etcd配置错误:context deadline exceeded");

  auto unparsable = [](const EtcdSettings&,
                       const std::string&) -> Result<std::vector<std::pair<std::string, std::string>>> {
    return std::vector<std::pair<std::string, std::string>>{{"/cfg/ds/a.yaml", "App: [1, 2"}};
  };
  auto bad_doc = Load({file, env.get(), unparsable});
  ASSERT_FALSE(bad_doc.ok());
  EXPECT_EQ(bad_doc.error().Text().rfind("load etcd配置错误:", 0), 0u) << bad_doc.error().Text();
}

TEST(LoadTest, BadFilesFailWithTheStepsText) {
  TempDir dir;
  struct Row {
    std::string file;
    std::string prefix;
  };
  // The prefix names the step that failed. The last row parses well and fails only when its value
  // is decoded, so its prefix differs from the others. The extension .yml is refused although
  // .yaml is read.
  const Row rows[] = {
      {dir.Write("c.toml", "a = 1"), "load本地配置错误:unsupported configuration file extension"},
      {dir.Write("c.yml", "a: 1"), "load本地配置错误:unsupported"},
      {(fs::temp_directory_path() / "ds-missing.yaml").string(), "load本地配置错误:open "},
      {dir.Write("bad.json", "{\"a\": "), "load本地配置错误:"},
      {dir.Write("bad.yaml", "a: [1, 2"), "load本地配置错误:"},
      {dir.Write("bad.xml", "<a><b></a>"), "load本地配置错误:XML"},
      {dir.Write("type.yaml", "CacheSec: many"), "解析本地配置到map错误:'CacheSec' expected an integer"},
  };
  for (const auto& r : rows) {
    Env env({});
    auto c = Load({r.file, env.get(), nullptr});
    ASSERT_FALSE(c.ok()) << r.file;
    EXPECT_EQ(c.error().Text().rfind(r.prefix, 0), 0u) << r.file << ": " << c.error().Text();
  }
}

// Documents come from the file and from etcd: a self-referencing YAML alias or deep nesting in any
// format is refused with a clear error instead of recursing until the stack runs out.
TEST(ParseDocumentTest, SelfReferenceAndDeepNestingAreRefused) {
  // Repeats the opening text n times, then the leaf, then the closing text n times: "{a: ", "1",
  // "}" and 2 give "{a: {a: 1}}". Block lists need no closing text.
  auto nest = [](const std::string& open, const std::string& leaf, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += leaf;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  struct Row {
    const char* name;
    std::string text;
    const char* ext;
  };
  const Row refused[] = {
      {"alias inside itself", "a: &x {b: *x}", ".yaml"},
      {"alias in a list inside itself", "a: &x [1, *x]", ".yaml"},
      {"deep yaml", nest("{a: ", "1", "}", 100), ".yaml"},
      {"deep yaml list", nest("- ", "1", "", 100), ".yaml"},
      {"deep json", nest("{\"a\":", "1", "}", 100000), ".json"},
      {"deep xml", "<r>" + nest("<a>", "<b>1</b>", "</a>", 10000) + "</r>", ".xml"},
  };
  for (const auto& r : refused) {
    auto t = ParseDocument(r.text, r.ext);
    ASSERT_FALSE(t.ok()) << r.name;
    // Looks for the stem alone, which fits any wording about nesting and tells this refusal from
    // an ordinary syntax error.
    EXPECT_NE(t.error().Text().find("nest"), std::string::npos) << r.name << ": " << t.error().Text();
  }
  // Deeper still, the YAML reader refuses the text itself.
  EXPECT_FALSE(ParseDocument(nest("{a: ", "1", "}", 10000), ".yaml").ok());
  // Aliases that do not contain themselves, and ordinary nesting, still read.
  auto shared = ParseDocument("base: &b {Host: h}\none: *b\ntwo: *b", ".yaml");
  ASSERT_TRUE(shared.ok()) << shared.error().Text();
  // The parsed tree holds names in lower case, so Host from the text is looked up as host.
  EXPECT_EQ((*shared)["two"]["host"], "h");
  EXPECT_TRUE(ParseDocument(nest("{a: ", "1", "}", 30), ".yaml").ok());
  EXPECT_TRUE(ParseDocument(nest("{\"a\":", "1", "}", 30), ".json").ok());
}

// A value of the wrong shape is named in the error even when its texts are not UTF-8.
TEST(DecodeTest, WrongShapeWithInvalidUtf8FailsWithItsText) {
  // A list inside the list is the wrong shape, and its text is the lone byte 0xff. By default
  // nlohmann's dump throws on such a byte, so a message that quotes the value must not let that
  // exception out.
  auto tree = ParseDocument("App:\n  Etcd:\n    Endpoints: [[\"\xff\"]]\n", ".yaml");
  ASSERT_TRUE(tree.ok()) << tree.error().Text();
  auto c = Decode(*tree);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text().rfind("'App.Etcd.Endpoints' expected a list of texts", 0), 0u)
      << c.error().Text();
}

TEST(DefaultsTest, ClampsAndRunModes) {
  struct Row {
    int cache_sec, want_cache;
    int grpc_limit, want_limit;
  };
  // A cache time of 0 becomes 60 and 601 is cut to 600, while 600 and 1 stay. A limit of 0 or
  // below becomes 4, and positive ones are kept without an upper bound up to the 100 tried here.
  for (auto r : {Row{0, 60, 0, 4}, Row{601, 600, 5, 5}, Row{600, 600, -1, 4}, Row{1, 1, 100, 100}}) {
    Config c;
    c.CacheSec = r.cache_sec;
    c.App.Server.GRPC.Limit = r.grpc_limit;
    ApplyDefaults(c);
    EXPECT_EQ(c.CacheSec, r.want_cache);
    EXPECT_EQ(c.App.Server.GRPC.Limit, r.want_limit);
    EXPECT_EQ(c.App.RunMode, "debug");
    EXPECT_EQ(c.App.API.Timeout, 120);
    EXPECT_EQ(c.App.API.EtcdConfig, "/vortel/config/pro.json");
  }
  for (auto [mode, ok] :
       {std::pair{"debug", true}, {"release", true}, {"test", true}, {"Debug", false}, {"prod", false}}) {
    Config c;
    c.App.RunMode = mode;
    // A key of sufficient length, so that the run mode is the one thing Validate can object to.
    c.App.JWTAuth.SigningKey = std::string(32, 'k');
    auto st = Validate(c);
    EXPECT_EQ(st.ok(), ok) << mode;
    if (!ok) {
      EXPECT_NE(st.error().Text().find("debug, release, test"), std::string::npos);
    }
  }
  struct Limit {
    bool enable;
    int count;
    bool ok;
  };
  // The count matters only while the limiter is enabled: 0 is refused in the first row and
  // accepted in the last.
  for (auto r :
       {Limit{true, 0, false}, Limit{true, -5, false}, Limit{true, 1, true}, Limit{false, 0, true}}) {
    Config c;
    c.App.RunMode = "release";
    c.App.JWTAuth.SigningKey = std::string(32, 'k');
    c.App.RateLimiter.Enable = r.enable;
    c.App.RateLimiter.Count = r.count;
    auto st = Validate(c);
    EXPECT_EQ(st.ok(), r.ok) << r.enable << " " << r.count;
    if (!r.ok) {
      EXPECT_NE(st.error().Text().find("App.RateLimiter.Count"), std::string::npos) << st.error().Text();
    }
  }
}

TEST(ValidateTest, SigningKeyLengthAndCorsCredentials) {
  struct Row {
    const char* name;
    std::string key;
    bool cors_all_with_credentials;
    const char* want;  // empty: accepted
  } rows[] = {
      {"empty key", "", false, "App.JWTAuth.SigningKey is 0 bytes long; at least 32"},
      {"short key", std::string(31, 'k'), false, "at least 32"},
      {"32 bytes", std::string(32, 'k'), false, ""},
      {"every origin with credentials", std::string(32, 'k'), true, "AllowCredentials with AllowOrigins"},
  };
  for (const auto& r : rows) {
    // Each rule holds in every run mode; debug does not relax the key length or the CORS check.
    for (const char* mode : {"debug", "release", "test"}) {
      Config c;
      c.App.RunMode = mode;
      c.App.JWTAuth.SigningKey = r.key;
      if (r.cors_all_with_credentials) {
        c.App.CORS.Enable = true;
        c.App.CORS.AllowCredentials = true;
        // One "*" among named origins is enough to be refused together with credentials.
        c.App.CORS.AllowOrigins = {"https://a.example", "*"};
      }
      auto st = Validate(c);
      EXPECT_EQ(st.ok(), std::string(r.want).empty()) << r.name << " in " << mode;
      if (!st.ok()) {
        EXPECT_NE(st.error().Text().find(r.want), std::string::npos) << st.error().Text();
      }
    }
  }
  Config listed;
  listed.App.RunMode = "release";
  listed.App.JWTAuth.SigningKey = std::string(32, 'k');
  // Filled by position, so a member added to or moved within the type would shift these values
  // without a word in this test.
  listed.App.CORS = {true, {"https://a.example"}, {}, {}, true, 0};
  EXPECT_TRUE(Validate(listed).ok()) << "listed origins may carry credentials";
}

TEST(PrintTest, SecretsAreMaskedAndLayoutIsIndentedByOneSpace) {
  Config c;
  c.App.ServerName = "svc";
  c.App.Database.MySQL.Password = "p1";
  c.App.JWTAuth.SigningKey = "k1";
  c.App.Redis.Password = "p2";
  c.App.API.SK = "s1";
  c.App.API.AK = "a1";
  c.App.Etcd.Password = "p3";
  c.MigratePW = "m1";
  // A free-form map entry rather than a fixed field, so masking has to look at the key's name as
  // well.
  c.App.Server.Metadata["apiKey"] = "p4";
  std::string out = PrintableJson(c);
  for (auto secret : {"p1", "k1", "p2", "s1", "a1", "p3", "m1", "p4"}) {
    // Searched with its quotes, so that the two letters inside some longer text do not count as a
    // leak.
    EXPECT_EQ(out.find(std::string("\"") + secret + "\""), std::string::npos) << secret;
  }
  EXPECT_EQ(out.rfind("{\n \"App\": {\n  \"ServerName\": \"svc\"", 0), 0u) << out.substr(0, 80);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["App"]["Database"]["MySQL"]["Password"], "******");
  // An empty value that is not a secret is printed as it is, without a mask.
  EXPECT_EQ(j["App"]["Database"]["MySQL"]["User"], "");
}

}  // namespace
}  // namespace ds::config
