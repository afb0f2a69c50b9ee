// Adapts the service's message catalogue to the frame's MessageCatalogue (header-only so the frame
// library itself does not depend on the catalogue's module; include it where the service is wired).
#pragma once

#include <memory>

#include "http/context.h"
#include "i18n/catalogue.h"

namespace ds::http {

class CatalogueAdapter final : public MessageCatalogue {
 public:
  explicit CatalogueAdapter(std::shared_ptr<const i18n::Catalogue> catalogue)
      : catalogue_(std::move(catalogue)) {}
  std::string Localize(const std::string& lang, const std::string& id,
                       const nlohmann::json& data) const override {
    return catalogue_->Localize(lang, id, data).value_or(std::string());
  }
  std::vector<std::string> Languages() const override { return catalogue_->AcceptLanguages(); }

 private:
  std::shared_ptr<const i18n::Catalogue> catalogue_;
};

}  // namespace ds::http
