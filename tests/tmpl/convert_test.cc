/*
 * Checks how templates inside JSON values are converted with a set of variables: the resulting
 * values and their types, the exact error texts, and the lookups of records and system variables.
 * Each test goes through the fixture's Convert, which calls ConvertVariable with an environment
 * built from an in-memory platform, an in-memory shared cache, a fixed clock and a real script
 * runner. The runner is shared by the whole suite, while the other parts are new for each test.
 * Tests fill the maps first, convert, then compare results or the count of platform lookups.
 */
#include "tmpl/convert.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace ds::tmpl {
namespace {

using nlohmann::json;

// Stands in for the platform's services: records and system variables from maps, counting lookups.
class FakePlatform : public platform::PlatformClient {
 public:
  // These queries succeed with empty results; the tests here set up only records and system
  // variables.
  Result<json> QueryProject() override { return json::array(); }
  Result<json> QueryProjectAvailable() override { return json::array(); }
  Result<json> QuerySetting(const std::string&) override { return json::array(); }
  Result<json> GetTableSchema(const std::string&, const std::string&) override { return json::object(); }
  Status CreateLog(const std::string&, const json&) override { return Ok(); }

  // Records are keyed "project/kind/id", such as "p1/user/u1". The "boom" of a miss reappears at
  // the end of the expected lookup errors, which shows that the platform's own message is passed
  // on.
  Result<json> GetRecord(const std::string& project, const std::string& kind,
                         const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = records.find(project + "/" + kind + "/" + id);
    if (it == records.end()) return Error::Plain("boom");
    return it->second;
  }
  Result<json> GetSystemVariable(const std::string& project, const std::string& name) override {
    std::lock_guard lock(mu);
    // Counted before the search, so a lookup that finds nothing counts as well.
    ++variable_lookups;
    auto it = variables.find(project + "/" + name);
    if (it == variables.end()) return Error::Plain("no such variable");
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, json> records;
  std::map<std::string, json> variables;
  // Lets a test tell whether a value came from the platform or from one of the caches in front of
  // it.
  int variable_lookups = 0;
};

// Shared cache held in a map, which tests read, fill and clear directly to control what a lookup
// can find.
class MapCache : public SharedCache {
 public:
  Result<std::optional<std::string>> Get(const std::string& key) override {
    std::lock_guard lock(mu);
    auto it = values.find(key);
    // A miss is a success holding an empty optional, which keeps it distinct from a failing cache.
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // The lifetime is ignored, so an entry stays until a test clears it; advancing the clock has no
  // effect here.
  Status Set(const std::string& key, const std::string& value, std::chrono::seconds) override {
    std::lock_guard lock(mu);
    values[key] = value;
    return Ok();
  }
  std::mutex mu;
  std::map<std::string, std::string> values;
};

// Fixture that wires the fakes into one TemplateEnv. The environment points at members of the
// fixture, so it must not be used after the test ends.
class ConvertTest : public ::testing::Test {
 protected:
  // Creates one script runner for all tests of the suite. If creation fails, the assertion returns
  // early and runner_ stays null.
  static void SetUpTestSuite() {
    script::ScriptRunnerOptions o;
    o.packages_dir = DS_SOURCE_DIR "/packages";
    o.background_sweep = false;
    auto r = script::ScriptRunner::Create(o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Ownership passes from the smart pointer to the static raw pointer, and TearDownTestSuite
    // deletes it.
    runner_ = std::move(r).value().release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }

  // The clock stands at 1700000000, which is 2023-11-14 22:13:20 UTC, the moment the time
  // templates expect. system_variables_ takes the platform, cache and clock, so those members must
  // stay declared before it.
  ConvertTest()
      : clock_(std::make_shared<FixedClock>(std::chrono::system_clock::from_time_t(1700000000))),
        system_variables_(&platform_, &cache_, clock_) {
    env_.platform = &platform_;
    env_.system_variables = &system_variables_;
    env_.scripts = runner_;
    env_.clock = clock_;
  }

  // vars is passed on as JSON text, not parsed here, so a case can also hand over text that is not
  // JSON.
  Result<json> Convert(const std::string& vars, const json& value) {
    return ConvertVariable(env_, vars, value);
  }

  static script::ScriptRunner* runner_;
  FakePlatform platform_;
  MapCache cache_;
  std::shared_ptr<FixedClock> clock_;
  SystemVariables system_variables_;
  TemplateEnv env_;
};

script::ScriptRunner* ConvertTest::runner_ = nullptr;

// The kind of a value, integers signed or not alike.
json::value_t Kind(const json& v) {
  // Parsed non-negative integers are unsigned in nlohmann::json, while a literal 5 in a case is
  // signed. Without this mapping, equal integers would seem to differ in type.
  return v.is_number_unsigned() ? json::value_t::number_integer : v.type();
}

// expected is a json value, so a case can tell null, the text "5" and the number 5 apart.
struct TemplateCase {
  const char* name;
  const char* vars;
  json value;
  json expected;
};

// A template that is a single expression keeps the value's type, so {{a}} gives the number 5,
// while surrounding text makes the result a string, as in "n=5". A missing variable gives null
// alone and <nil> inside text.
TEST_F(ConvertTest, TemplatesGiveTypedValuesAndTexts) {
  // An object's form depends on its place: JSON at the start or end of the text, JSON with escaped
  // quotes between quotes, and map[...] in the middle. Scripts see the variables' values: with a =
  // 2, {#{{a}}+1#} gives 3. Object keys are converted too, and the marker @#$ yields a plain
  // dollar sign.
  const TemplateCase cases[] = {
      {"one variable keeps its type", R"({"a": 5})", "{{a}}", 5},
      {"with constant text", R"({"a": 5})", "n={{a}}", "n=5"},
      {"blanks belong to the path", R"({"a": 5})", "{{ a }}", nullptr},
      {"missing variable alone", R"({})", "{{x}}", nullptr},
      {"missing variable in text", R"({})", "x={{x}}", "x=<nil>"},
      {"object at the start", R"({"o": {"k": "v"}})", "{{o}} tail", R"({"k":"v"} tail)"},
      {"object at the end", R"({"o": [1, 2]})", "head {{o}}", "head [1,2]"},
      {"object between quotes", R"({"o": {"k": "v"}})", R"(x="{{o}}"y)", R"(x="{\"k\":\"v\"}"y)"},
      {"object in the middle", R"({"o": {"k": "v", "a": [1, true]}})", "x {{o}} y",
       "x map[a:[1 true] k:v] y"},
      {"one object keeps its type", R"({"o": {"k": "v"}})", "{{o}}", json{{"k", "v"}}},
      {"several pieces", R"({"a": 1, "b": true, "c": 1.5, "d": null})", "{{a}}{{b}}-{{c}}-{{d}}",
       "1true-1.5-<nil>"},
      {"large and small floats", R"({"a": 1e21, "b": 0.00001, "c": 123456.5})", "{{a}} {{b}} {{c}}",
       "1e+21 1e-05 123456.5"},
      {"paths", R"({"l": [{"n": "x"}, {"n": "y"}]})", "{{l.1.n}}/{{l.#}}", "y/2"},
      {"script with a variable", R"({"a": 2})", "{#{{a}}+1#}", 3},
      {"script in text", R"({"a": 2, "s": "k"})", "v={#{{a}}*{{a}}#}{{s}}", "v=4k"},
      {"script over an object", R"({"o": {"n": 3}})", "{#{{o}}.n + 1#}", 4},
      {"script with lodash", R"({"l": [1, 2, 3]})", "{#_.sum({{l}})#}", 6},
      {"empty", R"({})", "", ""},
      {"constant", R"({})", "plain", "plain"},
      {"dollar marker", R"({"a": 1})", "@#${{a}}", "$1"},
      {"time date", R"({})", "{{#$time.date}}", "2023-11-14"},
      {"object keys and lists", R"({"a": 1})",
       json{{"k@#$", json::array({"{{a}}", 2, nullptr, json{{"x", "{{a}}"}}})}},
       json{{"k$", json::array({1, 2, nullptr, json{{"x", 1}}})}}},
      {"other values unchanged", R"({})", 12.5, 12.5},
      {"bad variables text", "not json", "{{a}}", nullptr},
  };
  // The expected times are in UTC. At 22:13 UTC a zone two hours or more ahead would already show
  // the next date. tzset makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto& c : cases) {
    auto r = Convert(c.vars, c.value);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.expected) << c.name;
    // nlohmann::json treats 5 and 5.0 as equal, so the value check alone would miss an integer
    // that became a float.
    EXPECT_EQ(Kind(*r), Kind(c.expected)) << c.name;
  }
  auto t = Convert("{}", "at {{#$time}}");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "at 2023-11-14 22:13:20");
}

// error is the complete message, compared exactly, so a change of wording or punctuation breaks
// the case.
struct ErrorCase {
  const char* name;
  const char* vars;
  const char* text;
  const char* error;
};

// Messages that begin with 解析模版 are for templates that cannot be parsed, those with 处理模版 for
// templates that parse but fail when evaluated. Both quote the whole template.
TEST_F(ConvertTest, FailuresNameTheTemplate) {
  // Positions count from 0 in the template: in x{{#$systemVariable.{#1#}}} the expression is at 1,
  // after the x. The record cases add the project, id and table name one at a time, so each
  // reaches the next check. The lookup message then depends on the table name: user, table and
  // department have their own wording, and another name such as orders gives a general one with
  // table and id.
  const ErrorCase cases[] = {
      {"unclosed variable", "{}", "{{a",
       "解析模版[{{a]错误,syntax: not found the suffix '}}' of previous node variable expression in '{{a'"},
      {"unclosed script", "{}", "x{#1",
       "解析模版[x{#1]错误,syntax: not found the suffix '#}' of script expression in '{#1'"},
      {"unclosed time", "{}", "{{#$time",
       "解析模版[{{#$time]错误,syntax: not found the suffix '}}' of system variable "
       "expression in '{{#$time'"},
      {"variable with a child", "{}", "{{a{#1#}}}",
       "解析模版[{{a{#1#}}}]错误,syntax: previous node variable expression at position 0 '{{a{#1#}}}' cannot "
       "contains "
       "sub-expressions"},
      {"system variable with a child", "{}", "x{{#$systemVariable.{#1#}}}",
       "解析模版[x{{#$systemVariable.{#1#}}}]错误,syntax: system variable expression at position 1 "
       "'{{#$systemVariable.{#1#}}}' cannot contains sub-expressions"},
      {"system variable without project", "{}", "{{#$systemVariable.x}}",
       "处理模版[{{#$systemVariable.x}}]变量错误,项目id变量为空"},
      {"unknown system variable", R"({"#project": "p1"})", "{{#$systemVariable.nope}}",
       "处理模版[{{#$systemVariable.nope}}]变量错误,查询系统变量失败,变量:nope,错误:no such variable"},
      {"record reference ends the path", R"({"#project": "p1"})", "{{n.#$user}}",
       "处理模版[{{n.#$user}}]变量错误,模版 n.#$user 配置格式不正确"},
      {"record without project", R"({"n": {"#$userid": "u1"}})", "{{n.#$user.name}}",
       "处理模版[{{n.#$user.name}}]变量错误,项目id变量为空"},
      {"record without id", R"({"#project": "p1"})", "{{n.#$user.name}}",
       "处理模版[{{n.#$user.name}}]变量错误,模版 n.#$user.name ID变量为空"},
      {"record without kind", R"({"#project": "p1", "n": {"#$userid": "u1"}})", "{{n.#$user.name}}",
       "处理模版[{{n.#$user.name}}]变量错误,模版 n.#$user.name 表名变量为空"},
      {"user lookup fails", R"({"#project": "p1", "n": {"#$userid": "u9", "#$user_tableName": "user"}})",
       "{{n.#$user.name}}", "处理模版[{{n.#$user.name}}]变量错误,查询用户错误:boom"},
      {"table lookup fails", R"({"#project": "p1", "n": {"#$tid": "t9", "#$t_tableName": "table"}})",
       "{{n.#$t.x}}", "处理模版[{{n.#$t.x}}]变量错误,查询工作表错误:boom"},
      {"department lookup fails", R"({"#project": "p1", "#$did": "d9", "#$d_tableName": "department"})",
       "{{#$d.x}}", "处理模版[{{#$d.x}}]变量错误,查询部门错误:boom"},
      {"row lookup fails", R"({"#project": "p1", "#$rid": "r9", "#$r_tableName": "orders"})", "{{#$r.x}}",
       "处理模版[{{#$r.x}}]变量错误,查询表失败,表:orders,id:r9,错误:boom"},
      {"script leaves a name unused", R"({"a": 1})", R"({#"{{a}}"#})",
       "处理模版[{#\"{{a}}\"#}]变量错误,脚本 {#\"{{a}}\"#} 模版表达式错误"},
  };
  for (const auto& c : cases) {
    auto r = Convert(c.vars, json(c.text));
    // A wrongly successful conversion prints its result, and the assertion ends the test before
    // error() is read.
    ASSERT_FALSE(r.ok()) << c.name << " gave " << r->dump();
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  // A failing script keeps the runner's error reachable.
  auto thrown = Convert("{}", json::array({"ok", "{#(function(){ throw new Error('x') })()#}"}));
  ASSERT_FALSE(thrown.ok());
  // The failing script is the second element of an array, so this also shows that an error inside
  // a list fails the whole conversion and keeps its code.
  EXPECT_EQ(thrown.error().Code(), script::kCodeRun);
}

// For {{n.#$user.name}} the id comes from "#$userid" and the kind from "#$user_tableName", both
// beside the reference inside n, and the project from the top-level "#project". Together they make
// the key p1/user/u1.
TEST_F(ConvertTest, RecordReferencesReadThePlatformRecord) {
  platform_.records["p1/user/u1"] = json{{"name", "Ann"}, {"roles", json::array({"admin"})}};
  platform_.records["p1/orders/o7"] = json{{"total", 12}};
  const std::string vars = R"({"#project": "p1", "n": {"#$userid": "u1", "#$user_tableName": "user"},
                              "#$oid": "o7", "#$o_tableName": "orders"})";
  EXPECT_EQ(*Convert(vars, "{{n.#$user.name}}"), "Ann");
  EXPECT_EQ(*Convert(vars, "{{n.#$user.roles.0}}!"), "admin!");
  // A field the record lacks gives null, whereas a record that is not found is an error.
  EXPECT_EQ(*Convert(vars, "{{n.#$user.missing}}"), nullptr);
  EXPECT_EQ(*Convert(vars, "{{#$o.total}}"), 12);
}

// Follows one variable through its sources by the lookup count: 1 after the first read, still 1
// while it is remembered, 2 once that copy has lapsed, and still 2 when the shared cache supplies
// another variable.
TEST_F(ConvertTest, SystemVariablesComeFromTheCacheThenThePlatformAndAreRemembered) {
  platform_.variables["p1/host"] = json{{"value", "example.org"}};
  const std::string vars = R"({"#project": "p1"})";
  // Blanks around a system variable's name are dropped, unlike those in an ordinary path such as
  // {{ a }}.
  EXPECT_EQ(*Convert(vars, "https://{{#$systemVariable. host }}/x"), "https://example.org/x");
  EXPECT_EQ(platform_.variable_lookups, 1);
  // The shared cache got the record for the other instances.
  EXPECT_EQ(json::parse(cache_.values.at(SystemVariables::CacheKey("p1", "host"))),
            platform_.variables["p1/host"]);

  // The platform's value changes and the shared cache is emptied, so the old value can only come
  // from the local copy.
  platform_.variables["p1/host"] = json{{"value", "changed.org"}};
  cache_.values.clear();
  EXPECT_EQ(*Convert(vars, "{{#$systemVariable.host}}"), "example.org");  // remembered locally
  EXPECT_EQ(platform_.variable_lookups, 1);

  // After 61 seconds the local copy must no longer be used. The shared cache is still empty, so
  // the read goes to the platform and finds the new value.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(*Convert(vars, "{{#$systemVariable.host}}"), "changed.org");
  EXPECT_EQ(platform_.variable_lookups, 2);

  // The platform has no "port" variable, so only the shared cache can answer. The value stays a
  // number after being stored as JSON text.
  cache_.values[SystemVariables::CacheKey("p1", "port")] = R"({"value": 8080})";
  EXPECT_EQ(*Convert(vars, "{{#$systemVariable.port}}"), 8080);
  EXPECT_EQ(platform_.variable_lookups, 2);
}

}  // namespace
}  // namespace ds::tmpl
