/*
 * Builds the texts, the I18n over them and the refresher over that, each step needing the one
 * before, and starts the refresher last.
 */
#include "i18n/messages_setup.h"

#include <utility>

namespace ds::i18n {

Result<MessagesSetup> StartMessages(const std::string& locale_dir,
                                    std::shared_ptr<const LanguageSource> source,
                                    LanguageRefresherOptions refresher_options) {
  auto loaded = Messages::Load(locale_dir);
  // Returns before a refresher exists, so a failed load leaves nothing to stop.
  if (!loaded.ok()) return loaded.error();
  MessagesSetup setup;
  setup.messages = std::make_shared<const Messages>(std::move(loaded).value());
  setup.i18n = std::make_shared<I18n>(setup.messages);
  setup.refresher = std::make_shared<LanguageRefresher>(setup.i18n, std::move(source), refresher_options);
  setup.refresher->Start();
  return setup;
}

}  // namespace ds::i18n
