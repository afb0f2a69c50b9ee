// Start-up of the message texts for the wiring: load them from the locale directory and start the
// project-language refresher over `source`. The operation logger is then built over the platform
// client and `i18n`; at clean-up, Stop() the refresher (and the logger) before the platform client
// closes.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "i18n/i18n.h"
#include "i18n/language_refresher.h"
#include "i18n/language_source.h"
#include "i18n/messages.h"

namespace ds::i18n {

struct MessagesSetup {
  std::shared_ptr<const Messages> messages;      // also what error answers are localised with
  std::shared_ptr<I18n> i18n;                    // the messages plus the project languages
  std::shared_ptr<LanguageRefresher> refresher;  // started; Stop() at clean-up
};

// Fails, without starting anything, when the directory cannot be walked or a file cannot be loaded.
[[nodiscard]] Result<MessagesSetup> StartMessages(const std::string& locale_dir,
                                                  std::shared_ptr<const LanguageSource> source,
                                                  LanguageRefresherOptions refresher_options = {});

}  // namespace ds::i18n
