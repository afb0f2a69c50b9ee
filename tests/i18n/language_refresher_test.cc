/*
 * Runs language refreshers against a fake platform and checks which language each project ends up
 * with. A pass reads the project list and settings through SettingI18n, stores the languages in
 * the shared I18n, and the tests read them back with LanguageOf. Some tests call RunPass directly
 * and can look at the result at once. Those that use a background refresher wait for the settings
 * read and then call Stop before looking, since a read alone does not mean the result is stored.
 */
#include "i18n/language_refresher.h"

#include <gtest/gtest.h>

#include "i18n/messages_setup.h"
#include "oplog/fake_platform.h"
#include "oplog/operation_logger.h"
#include "platform/setting_i18n.h"

namespace ds::i18n {
namespace {

using oplog::OperationLogger;
using oplog::OperationTrace;
using oplog::testing::FakePlatform;
using platform::SettingI18n;
using platform::SettingI18nOptions;

nlohmann::json Projects(std::initializer_list<const char*> ids) {
  nlohmann::json out = nlohmann::json::array();
  for (const char* id : ids) out.push_back({{"id", id}, {"name", std::string("project ") + id}});
  return out;
}

// One settings record in the array a settings query answers with; an empty array stands for a
// project without a record.
nlohmann::json Settings(const char* language) {
  return nlohmann::json::array({{{"language", language}}});
}

struct Fixture {
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<I18n> i18n;
  std::shared_ptr<SettingI18n> source;

  // A failed load is recorded and the fixture goes on with an empty catalogue, because gtest's
  // ASSERT macros cannot return from a constructor and a failed result must not be dereferenced.
  explicit Fixture(SettingI18nOptions options = {}) {
    auto c = Messages::Load(std::string(DS_SOURCE_DIR) + "/locales");
    EXPECT_TRUE(c.ok());
    i18n = std::make_shared<I18n>(std::make_shared<const Messages>(c.ok() ? std::move(*c) : Messages()));
    source = std::make_shared<SettingI18n>(platform, options);
  }
};

TEST(LanguageRefresher, PassStoresEachProjectsLanguage) {
  Fixture f;
  f.platform->projects = Projects({"en1", "zh1", "fails", "none", "blank", "kept"});
  f.platform->settings = {{"en1", Settings("en")},
                          {"zh1", Settings("zh")},
                          {"blank", Settings("")},
                          {"kept", nlohmann::json::array()}};
  f.platform->failing_settings = {"fails"};
  // These three start as "en" because an unset project reads as "zh": a value that was kept could
  // not be told from one that was lost if it started as "zh". "blank" must then change to "zh",
  // while "kept" and "fails" must not.
  f.i18n->SetLanguage("kept", "en");
  f.i18n->SetLanguage("blank", "en");
  f.i18n->SetLanguage("fails", "en");

  LanguageRefresher refresher(f.i18n, f.source);
  ASSERT_TRUE(refresher.RunPass().ok()) << "one failing project does not fail the pass";
  struct Case {
    const char* project;
    const char* want;
  } cases[] = {
      {"en1", "en"},   {"zh1", "zh"},
      {"fails", "en"},  // its settings could not be read: the last value stays
      {"none", "zh"},   // no settings record: never set, so Chinese
      {"blank", "zh"},  // stored empty: the default language
      {"kept", "en"},   // no settings record: the last value stays
  };
  for (const auto& tc : cases) EXPECT_EQ(f.i18n->LanguageOf(tc.project), tc.want) << tc.project;
}

TEST(LanguageRefresher, FailedProjectListKeepsTheTable) {
  Fixture f;
  // Seeded with "en", so that a table emptied by the failed pass would show up as "zh".
  f.i18n->SetLanguage("p1", "en");
  f.platform->fail_projects = true;
  LanguageRefresher refresher(f.i18n, f.source);
  Status st = refresher.RunPass();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "查询项目失败");
  EXPECT_EQ(f.i18n->LanguageOf("p1"), "en");
}

TEST(LanguageRefresher, SingleProjectAsksThePlatformForNothing) {
  SettingI18nOptions options;
  options.single_project_language = "en";
  Fixture f(options);
  f.platform->projects = Projects({"p1"});
  // The platform offers "zh" for "default" on purpose: had it been asked, the "en" expected below
  // would not come out. "p1" reads "zh" either way, as it is also the fallback, so the call count
  // is what shows that nothing was read.
  f.platform->settings = {{"p1", Settings("zh")}, {"default", Settings("zh")}};
  LanguageRefresher refresher(f.i18n, f.source);
  ASSERT_TRUE(refresher.RunPass().ok());
  EXPECT_EQ(f.i18n->LanguageOf("default"), "en");
  EXPECT_EQ(f.i18n->LanguageOf("p1"), "zh");
  EXPECT_EQ(f.platform->PlatformCalls(), 0);
  auto projects = f.source->GetProjects();
  ASSERT_TRUE(projects.ok());
  EXPECT_EQ(*projects, nlohmann::json::parse(R"([{"id":"default","name":"默认项目"}])"));

  // No platform client at all is fine in this mode.
  SettingI18n alone(nullptr, options);
  EXPECT_TRUE(alone.GetProjects().ok());
}

// The whole path: a started refresher reads the language, and the next entry arrives in it.
TEST(LanguageRefresher, EntryArrivesInTheLanguageReadByARunningRefresher) {
  Fixture f;
  f.platform->projects = Projects({"p1"});
  f.platform->settings = {{"p1", Settings("en")}};
  OperationLogger logger(f.platform, f.i18n);
  OperationTrace trace;
  trace.project = "p1";
  trace.from_web = true;

  {
    LanguageRefresher refresher(f.i18n, f.source, {std::chrono::hours(1), std::chrono::seconds(10)});
    refresher.Start();  // the first pass runs at once
    f.platform->AwaitSettingsRead("p1");
    refresher.Stop();  // joins: the pass has stored its result
  }
  // The title is passed in Chinese, yet both stored texts must be English. The id v7 is filled
  // into the text of DV_DELETE_LOG, which gives "Deleted data view (ID v7)".
  logger.FireLog("数据视图删除", "DV_DELETE_LOG", {"id", "v7"}, trace);
  // The entry is looked up on the platform only once the logger is idle; counting earlier could
  // find no entry yet.
  logger.WaitIdle();
  auto logs = f.platform->Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].entry["diff"], "Deleted data view (ID v7)");
  EXPECT_EQ(logs[0].entry["message"], "Data view deleted");
}

// Has no expectations: it passes when each Stop returns, whether the refresher never started or
// has already been stopped. The destructors then run on stopped refreshers as well.
TEST(LanguageRefresher, StopWithoutStartAndTwice) {
  Fixture f;
  LanguageRefresher refresher(f.i18n, f.source);
  refresher.Stop();
  refresher.Stop();
  LanguageRefresher started(f.i18n, f.source);
  started.Start();
  started.Stop();
  started.Stop();
}

}  // namespace
}  // namespace ds::i18n

namespace ds::i18n {
namespace {

TEST(StartMessages, LoadsAndStartsOrFailsWithoutStarting) {
  auto platform = std::make_shared<FakePlatform>();
  auto source = std::make_shared<const SettingI18n>(platform);
  platform->projects = Projects({"p1"});
  platform->settings = {{"p1", Settings("en")}};
  auto setup = StartMessages(std::string(DS_SOURCE_DIR) + "/locales", source);
  // Asserted, not just expected, since the lines below dereference the result.
  ASSERT_TRUE(setup.ok()) << setup.error().Text();
  platform->AwaitSettingsRead("p1");
  // The refresher comes back already running, so it is stopped before the language its first pass
  // stored is read.
  setup->refresher->Stop();
  EXPECT_EQ(setup->i18n->LanguageOf("p1"), "en");
  EXPECT_EQ(setup->messages->Localize("en", "100030002"), "Resource not found");

  auto missing = StartMessages("/nonexistent/ds-locales", source);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace ds::i18n
