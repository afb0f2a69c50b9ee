/*
 * Gathers the settings of the secrets' key ring from the configuration, the environment and a key
 * file, and hands them to KeyRing::Make, whose result is returned as it is. Each candidate key is
 * trimmed before it is compared or tested for emptiness, so a trailing line end neither causes a
 * conflict nor passes for a key.
 */
#include "app/secret_keys.h"

#include <fstream>
#include <sstream>
#include <string_view>

namespace ds::app {
namespace {

std::string Trimmed(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

std::string FromEnvironment(char** envp, std::string_view name) {
  for (char** e = envp; e && *e; ++e) {
    std::string_view kv(*e);
    // The '=' must follow the name directly, so DS_SECRETS_KEY_X=1 does not match DS_SECRETS_KEY.
    if (kv.size() > name.size() && kv.substr(0, name.size()) == name && kv[name.size()] == '=') {
      return std::string(kv.substr(name.size() + 1));
    }
  }
  return {};
}

}  // namespace

Result<secrets::KeyRing> LoadKeyRing(const config::SecretsConfig& c, char** envp) {
  secrets::KeySettings s;
  s.key = Trimmed(c.Key);
  const std::string env = Trimmed(FromEnvironment(envp, "DS_SECRETS_KEY"));
  if (!env.empty()) {
    // Two places for one key: when both are used they must agree, so that no instance quietly seals
    // under a key its operator did not mean.
    if (!s.key.empty() && s.key != env) {
      return Error::Plain("存储密钥配置错误: App.Secrets.Key and DS_SECRETS_KEY hold different keys");
    }
    s.key = env;
  }
  // The file is opened only when neither other place gave a key; otherwise even an unreadable path
  // goes unnoticed.
  if (s.key.empty() && !c.KeyFile.empty()) {
    std::ifstream f(c.KeyFile);
    if (!f) return Error::Plain("存储密钥配置错误: cannot read App.Secrets.KeyFile " + c.KeyFile);
    std::stringstream text;
    text << f.rdbuf();
    s.key = Trimmed(text.str());
    if (s.key.empty())
      return Error::Plain("存储密钥配置错误: App.Secrets.KeyFile " + c.KeyFile + " is empty");
  }
  s.key_id = Trimmed(c.KeyId);
  s.old_keys = c.OldKeys;
  return secrets::KeyRing::Make(s);
}

}  // namespace ds::app
