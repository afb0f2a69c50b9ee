/*
 * Reads one YAML file into a map from message id to text, and turns parse failures and wrong
 * shapes into errors instead of exceptions.
 */
#include "i18n/detail/yaml_messages.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace ds::i18n::detail {

Result<std::map<std::string, std::string>> ReadMessageFile(const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    return Error::Plain(fmt::format("国际化文件{}解析错误: {}", path, e.what()));
  }
  std::map<std::string, std::string> out;
  if (root.IsNull()) return out;
  if (!root.IsMap()) return Error::Plain(fmt::format("国际化文件{}错误: 内容应为消息编号到文本的映射", path));
  for (const auto& kv : root) {
    if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull())) {
      return Error::Plain(fmt::format("国际化文件{}错误: 消息{}的文本应为字符串", path,
                                      kv.first.IsScalar() ? kv.first.Scalar() : std::string("?")));
    }
    // Scalar() gives the text as written, so the key 404 becomes the id "404"; an id without a
    // text gets an empty one.
    out[kv.first.Scalar()] = kv.second.IsNull() ? std::string() : kv.second.Scalar();
  }
  return out;
}

}  // namespace ds::i18n::detail
