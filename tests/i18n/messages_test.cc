/*
 * Checks message catalogues from the files on disk to the finished text. Load walks a directory,
 * takes each file's language from its name and merges the texts; Localize then picks a text by
 * language and id, with fallbacks, and fills its placeholders from JSON data. The tests feed this
 * path from scratch directories or from maps written in place, and test the file-name and
 * placeholder helpers on their own. The last test reads the shipped locale files a second time
 * with yaml-cpp, to compare the ids of both languages.
 */
#include "i18n/messages.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "i18n/detail/language.h"
#include "support/test_env.h"

namespace ds::i18n {
namespace {

namespace fs = std::filesystem;

// A scratch directory of message files, removed afterwards.
class LocaleDir {
 public:
  // The unique suffix gives each instance its own folder, so tests running at the same time do not
  // load or remove each other's files.
  LocaleDir() : root_(fs::temp_directory_path() / ("ds_i18n_" + ds::testing::UniqueSuffix())) {
    fs::create_directories(root_);
  }
  ~LocaleDir() { fs::remove_all(root_); }
  // Creates missing parent folders, so one call can write "dg/deep/more/en.yaml". The stream is a
  // temporary and closes at the end of the statement, so the content is on disk before Load reads
  // it.
  void Write(const std::string& rel, const std::string& content) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// English is put together here from files in three folders. The ending may be .yaml or .yml in
// either case, and an empty message file is accepted without adding texts.
TEST(MessagesLoad, WalksSubFoldersAndTakesLanguageFromFileName) {
  LocaleDir dir;
  dir.Write("zh.yaml", "\"100030002\": 资源不存在\nGREETING: 你好，{{.name}}\n");
  dir.Write("en.yaml", "\"100030002\": Resource not found\n");
  dir.Write("dg/active.en.yml", "\"160010006\": \"Bad query {{ .query }}\"\n");
  dir.Write("dg/zh.YAML", "\"160010006\": 查询条件错误\n");
  dir.Write("dg/deep/more/en.yaml", "DG_CREATE_LOG: Created group {{.name}}\n");
  dir.Write("notes.txt", "not a message file: ignored");
  dir.Write("dg/empty.en.yaml", "");

  auto c = Messages::Load(dir.path());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Languages(), (std::vector<std::string>{"en", "zh"}));
  EXPECT_EQ(c->Localize("en", "100030002"), "Resource not found");
  // The value "{x" goes into the text as it is, brace included.
  EXPECT_EQ(c->Localize("en", "160010006", {{"query", "{x"}}), "Bad query {x");
  EXPECT_EQ(c->Localize("zh", "160010006"), "查询条件错误");
  EXPECT_EQ(c->Localize("en", "DG_CREATE_LOG", {{"name", "g1"}}), "Created group g1");
  // Only "<language>.yaml" directly in the directory counts for Accept-Language.
  EXPECT_EQ(c->AcceptLanguages(), (std::vector<std::string>{"en", "zh"}));
}

// Five files leave two languages: de.yml has the other ending, .ja.yaml is hidden and fr.yaml lies
// in a sub-folder. "en-US" comes back in lower case, and ahead of "zh" although it was written
// later.
TEST(MessagesLoad, AcceptLanguagesInFileNameOrderWithoutHiddenFiles) {
  LocaleDir dir;
  dir.Write("zh.yaml", "a: b\n");
  dir.Write("en-US.yaml", "a: b\n");
  dir.Write("de.yml", "a: b\n");
  dir.Write(".ja.yaml", "a: b\n");
  dir.Write("fr/fr.yaml", "a: b\n");
  auto c = Messages::Load(dir.path());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AcceptLanguages(), (std::vector<std::string>{"en-us", "zh"}));
}

TEST(MessagesLoad, UnloadableInputFails) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
  } cases[] = {
      {"broken yaml", "zh.yaml", "a: [unclosed\n"},
      {"list instead of map", "zh.yaml", "- a\n- b\n"},
      {"nested map", "en.yaml", "a:\n  b: c\n"},
      {"list text", "en.yaml", "a: [1, 2]\n"},
      {"no language in file name", "sub/messages.yaml", "a: b\n"},
      {"broken file in sub-folder", "x/y/en.yml", "a: b\nc: {d: [\n"},
  };
  for (const auto& tc : cases) {
    // A fresh directory for each case, so a broken file from one case cannot make the next one
    // fail.
    LocaleDir dir;
    dir.Write("zh.yaml.bak", "ignored");
    dir.Write(tc.file, tc.content);
    auto c = Messages::Load(dir.path());
    EXPECT_FALSE(c.ok()) << tc.name;
  }
  EXPECT_FALSE(Messages::Load("/nonexistent/ds-locales-" + ds::testing::UniqueSuffix()).ok());
  LocaleDir dir;
  dir.Write("zh.yaml", "a: b\n");
  EXPECT_FALSE(Messages::Load(dir.path() + "/zh.yaml").ok()) << "a file is not a directory";
}

// The base language is tried only when the catalogue lacks the language asked for. "en-US" is not
// loaded, so "A" comes from "en" as "a"; "en-GB" is loaded without an "A", so the lookup goes
// straight to Chinese and gives "甲". Case and underscore do not matter: "en_us" finds "en" as
// well. An id that Chinese lacks too gives no value.
TEST(MessagesLookup, FallsBackToBaseLanguageThenChinese) {
  Messages c({{"zh", {{"A", "甲"}, {"B", "乙"}}}, {"en", {{"A", "a"}}}, {"en-GB", {{"B", "b (GB)"}}}});
  struct Case {
    const char* language;
    const char* id;
    std::optional<std::string> want;
  } cases[] = {
      {"en", "A", "a"},    {"en", "B", "乙"},         {"EN", "A", "a"},          {"en-US", "A", "a"},
      {"en_us", "A", "a"}, {"en-GB", "B", "b (GB)"},  {"en-GB", "A", "甲"},      {"fr", "A", "甲"},
      {"", "B", "乙"},     {"en", "C", std::nullopt}, {"zh", "C", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.Localize(tc.language, tc.id), tc.want) << tc.language << "/" << tc.id;
    // Has must agree with Localize, fallbacks included: it is true for "B" in "en", which only
    // Chinese has.
    EXPECT_EQ(c.Has(tc.language, tc.id), tc.want.has_value()) << tc.language << "/" << tc.id;
  }
}

// A path that leads nowhere, to null or into a plain value (".name.x" on "grp") is filled with
// nothing. Braces without a leading dot, or without an end, are not placeholders and stay as
// written. Keys are case-sensitive, so "Name" and "name" give different values.
TEST(Placeholders, FilledFromData) {
  nlohmann::json data = {{"name", "grp"},  {"count", 3},         {"ok", true},
                         {"ratio", 1.5},   {"nothing", nullptr}, {"obj", {{"inner", "x"}}},
                         {"Name", "upper"}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{.name}}", "grp"},
      {"a {{.name}} b {{.name}}", "a grp b grp"},
      {"{{ .name }}", "grp"},
      {"{{.Name}}/{{.name}}", "upper/grp"},
      {"{{.count}} rows, {{.ok}}, {{.ratio}}", "3 rows, true, 1.5"},
      {"[{{.missing}}]", "[]"},
      {"[{{.nothing}}]", "[]"},
      {"{{.obj.inner}}", "x"},
      {"{{.obj.missing.deeper}}|", "|"},
      {"{{.name.x}}", ""},
      {"{{name}} {{}} {{ if .x }}", "{{name}} {{}} {{ if .x }}"},
      {"unclosed {{.name", "unclosed {{.name"},
      {"no placeholders", "no placeholders"},
      {"", ""},
      {"中文{{.name}}中文", "中文grp中文"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FillPlaceholders(tc.text, data), tc.want) << tc.text;
  // A lone dot stands for the whole data, which need not be an object.
  EXPECT_EQ(FillPlaceholders("{{.}}", "whole"), "whole");
  EXPECT_EQ(FillPlaceholders("[{{.name}}]", nlohmann::json()), "[]");
}

// An error takes the catalogue's text for its code only where that text fits it.
TEST(MessagesForError, CatalogueTextOnlyWhereItFits) {
  // Code 2 has a Chinese text only, so the English case for it expects the fallback "乙".
  Messages c({{"zh", {{"1", "甲{{.id}}:{{.err}}"}, {"2", "乙"}}}, {"en", {{"1", "a {{.id}}: {{.err}}"}}}});
  // The last argument marks an error raised with its own text; such an error gets no catalogue
  // text even though its code has one.
  auto error = [](int code, nlohmann::json data, bool own) {
    ds::ResponseError r;
    r.code = code;
    r.message = "raised";
    r.data = std::move(data);
    r.own_message = own;
    return r;
  };
  struct Case {
    const char* name;
    const char* language;
    ds::ResponseError error;
    std::optional<std::string> want;
  } cases[] = {
      {"filled", "zh", error(1, {{"id", 7}, {"err", "x"}}, false), "甲7:x"},
      {"filled, English", "en", error(1, {{"id", 7}, {"err", "x"}}, false), "a 7: x"},
      {"a placeholder left empty", "zh", error(1, {{"err", "x"}}, false), std::nullopt},
      {"no placeholders", "en", error(2, nlohmann::json::object(), false), "乙"},
      {"raised with its own text", "zh", error(2, nlohmann::json::object(), true), std::nullopt},
      {"no text for the code", "zh", error(3, nlohmann::json::object(), false), std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.ForError(tc.language, tc.error), tc.want) << tc.name;
}

// With a single dot, the language is all that stands before it, which for ".yaml" is nothing. The
// case of the name is kept: "zh-CN" stays as it is.
TEST(LanguageOfFile, BetweenTheLastTwoDots) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {{"en.yaml", "en"}, {"active.en.yaml", "en"}, {"a.b.zh-CN.yml", "zh-CN"}, {".yaml", ""}};
  for (const auto& tc : cases) EXPECT_EQ(detail::LanguageOfFile(tc.file), tc.want) << tc.file;
}

// The shipped messages: loads, and every text exists in both shipped languages.
TEST(ShippedMessages, LoadsAndCoversBothLanguages) {
  auto c = Messages::Load(std::string(DS_SOURCE_DIR) + "/locales");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::set<std::string> ids[2];
  const char* langs[2] = {"zh", "en"};
  for (const auto& entry : fs::recursive_directory_iterator(std::string(DS_SOURCE_DIR) + "/locales")) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    for (int i = 0; i < 2; ++i) {
      // Only files named exactly zh.yaml or en.yaml are counted, in whatever folder. Their ids go
      // into one set per language, so a text and its translation may lie in different folders.
      if (name != std::string(langs[i]) + ".yaml") continue;
      for (const auto& kv : YAML::LoadFile(entry.path().string())) ids[i].insert(kv.first.Scalar());
    }
  }
  // Compares in both directions, with 1 - i as the other language, so a text missing on either
  // side is reported.
  for (int i = 0; i < 2; ++i) {
    for (const auto& id : ids[i]) {
      EXPECT_TRUE(ids[1 - i].count(id))
          << id << " has a " << langs[i] << " text but none in " << langs[1 - i];
    }
  }
  // The comparison above also holds for an id that both languages lack, or for two empty sets;
  // this list makes sure these ids are really there.
  const char* required[] = {"400",       "429",       "500",           "100010001",    "100010002",
                            "100010003", "100010004", "100020001",     "100030001",    "100030002",
                            "100030003", "100030006", "DG_CREATE_LOG", "DV_DELETE_LOG"};
  for (const char* id : required) EXPECT_TRUE(ids[0].count(id) && ids[1].count(id)) << id;
  EXPECT_EQ(c->Localize("en", "DF_RELOADALL_LOG", {{"datasetId", "d1"}, {"prevCols", 3}, {"currentCols", 5}}),
            "Reloaded the fields of dataset d1: 3 before, 5 now");
}

}  // namespace
}  // namespace ds::i18n
