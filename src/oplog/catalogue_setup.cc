/*
 * Loads the message catalogue, wraps it in the per-project language table and starts the refresher
 * that fills that table from the platform. The order is fixed by what each object is built from.
 */
#include "oplog/catalogue_setup.h"

#include <utility>

namespace ds::oplog {

Result<CatalogueSetup> StartCatalogue(const std::string& locale_dir,
                                      std::shared_ptr<platform::PlatformClient> platform,
                                      SettingI18nOptions source_options,
                                      LanguageRefresherOptions refresher_options) {
  auto loaded = i18n::Catalogue::Load(locale_dir);
  // Returning here means no refresher exists yet, so a failed load leaves nothing to stop.
  if (!loaded.ok()) return loaded.error();
  CatalogueSetup setup;
  setup.catalogue = std::make_shared<const i18n::Catalogue>(std::move(loaded).value());
  setup.i18n = std::make_shared<I18n>(setup.catalogue);
  auto source = std::make_shared<const SettingI18n>(std::move(platform), std::move(source_options));
  setup.refresher = std::make_shared<LanguageRefresher>(setup.i18n, std::move(source), refresher_options);
  setup.refresher->Start();
  return setup;
}

}  // namespace ds::oplog
