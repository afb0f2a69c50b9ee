// Configuration loading from bytes: the first byte picks the format (YAML, JSON or XML), the rest is the
// document; then decryption of ENC(…)/AES(…) values, decoding into the record, defaults, checks and the
// masked printout, as start-up runs them on the file and on etcd's documents.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kExt[] = {".yaml", ".json", ".xml"};
  std::string_view ext = kExt[data[0] % 3];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto tree = ds::config::ParseDocument(text, ext);
  if (!tree.ok()) return 0;
  ds::config::Tree t = std::move(tree).value();
  ds::config::Merge(t, ds::config::Tree::object());
  static const std::optional<std::string> kAesKey = std::string("0123456789abcdef0123456789abcdef");
  if (!ds::config::DecryptTree(t, kAesKey).ok()) return 0;
  auto cfg = ds::config::Decode(t);
  if (!cfg.ok()) return 0;
  ds::config::ApplyDefaults(*cfg);
  (void)ds::config::Validate(*cfg);
  (void)ds::config::PrintableJson(*cfg);
  return 0;
}
