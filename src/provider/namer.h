// Field namers: display names for result columns. The built-in datasets over the platform's business
// tables take theirs from fixed title tables; user-defined platform tables from their schema at the
// platform. Namers are immutable once built and safe to share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "dataset/records.h"
#include "platform/platform_client.h"

namespace ds::provider {

class FieldNamer {
 public:
  virtual ~FieldNamer() = default;
  // `FiledName`: the display name of an original column name.
  virtual std::string FiledName(const std::string& name) const = 0;
};

// The mapped name when `ok` is set and the name is in the table, else the name unchanged. Without
// table and flag it is the blank namer.
class NameTableNamer final : public FieldNamer {
 public:
  NameTableNamer() = default;
  NameTableNamer(bool ok, std::unordered_map<std::string, std::string> table)
      : ok_(ok), table_(std::move(table)) {}
  std::string FiledName(const std::string& name) const override;

 private:
  bool ok_ = false;
  std::unordered_map<std::string, std::string> table_;
};

std::shared_ptr<const FieldNamer> BlankNamer();

// The fixed title table of a built-in platform table ("warning", "log", "user", "role",
// "user_role"); null for any other name. Built once, never changed.
const std::unordered_map<std::string, std::string>* BuiltinTitleTable(const std::string& identifier);

// `ExtNameMap`: the titles of a user-defined platform table from its schema (schema.properties,
// members' key and title), over the defaults of every table. A platform failure is returned.
Result<std::map<std::string, std::string>> ExtNameMap(platform::PlatformClient& api,
                                                      const std::string& project_id,
                                                      const std::string& table);

// `NewInteralApiNamer`: the namer of a configuration (blank when there is none, the table is
// unknown, or the titles of a user table cannot be read — that is logged as a warning).
std::shared_ptr<const FieldNamer> NewInteralApiNamer(platform::PlatformClient* api,
                                                     const std::string& project_id,
                                                     const std::optional<dataset::BuiltinConfig>& config);

}  // namespace ds::provider
