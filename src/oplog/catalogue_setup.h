// Start-up of the message catalogue for the wiring: load it from the locale directory and start the
// project-language refresher. The operation logger is then built over the platform client and
// `i18n`; at clean-up, Stop() the refresher (and the logger) before the platform client closes.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "i18n/catalogue.h"
#include "oplog/i18n.h"
#include "oplog/language_refresher.h"
#include "oplog/setting_i18n.h"
#include "platform/platform_client.h"

namespace ds::oplog {

struct CatalogueSetup {
  std::shared_ptr<const i18n::Catalogue> catalogue;  // also what error answers are localised with
  std::shared_ptr<I18n> i18n;                        // the catalogue plus the project languages
  std::shared_ptr<LanguageRefresher> refresher;      // started; Stop() at clean-up
};

// Fails, without starting anything, when the directory cannot be walked or a file cannot be loaded.
[[nodiscard]] Result<CatalogueSetup> StartCatalogue(const std::string& locale_dir,
                                                    std::shared_ptr<platform::PlatformClient> platform,
                                                    SettingI18nOptions source_options = {},
                                                    LanguageRefresherOptions refresher_options = {});

}  // namespace ds::oplog
