// ds-token: prints a signed platform token for the local configuration, for trying the API by hand.
//
//   ds-token [-c configs/config.yaml] [--project default] [--type project] [--user <id>] [--json]
//
// The signing method, key and lifetime come from App.JWTAuth of the configuration file (keys matched
// without regard to case), each overridden by an environment variable named by its dotted key path
// (for example App.JWTAuth.SigningKey), as the service reads them; the user defaults to
// App.Root.UserName. Prints the token alone, or the whole
// tokenInfo record with --json. Example:
//   curl -H "Authorization: Bearer $(build/src/auth/ds-token --project default)" localhost:8080/ds/group
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "auth/token_service.h"

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

YAML::Node Child(const YAML::Node& node, std::string_view key) {
  if (!node || !node.IsMap()) return YAML::Node();
  for (const auto& kv : node) {
    if (EqualsIgnoreCase(kv.first.as<std::string>(), key)) return kv.second;
  }
  return YAML::Node();
}

std::string Text(const YAML::Node& n) {
  return n && n.IsScalar() ? n.as<std::string>() : std::string();
}

// The value of the environment variable named `path` (compared without regard to case), else `fallback`.
std::string FromEnv(std::string_view path, std::string fallback) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos && EqualsIgnoreCase(kv.substr(0, eq), path)) {
      return std::string(kv.substr(eq + 1));
    }
  }
  return fallback;
}

int Usage() {
  std::cerr << "usage: ds-token [-c config.yaml] [--project ID] [--type TYPE] [--user ID] [--json]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string conf = "./configs/config.yaml", project = "default", type = ds::auth::kTokenTypeProject, user;
  bool user_set = false, as_json = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "-c" || a == "--conf") {
      if (!value(&conf)) return Usage();
    } else if (a == "--project") {
      if (!value(&project)) return Usage();
    } else if (a == "--type") {
      if (!value(&type)) return Usage();
    } else if (a == "--user") {
      if (!value(&user)) return Usage();
      user_set = true;
    } else if (a == "--json") {
      as_json = true;
    } else {
      return Usage();
    }
  }
  YAML::Node root;
  try {
    root = YAML::LoadFile(conf);
  } catch (const std::exception& e) {
    std::cerr << "ds-token: cannot read " << conf << ": " << e.what() << "\n";
    return 1;
  }
  YAML::Node app = Child(root, "App");
  YAML::Node jwt = Child(app, "JWTAuth");
  ds::auth::TokenSettings s;
  s.signing_method = FromEnv("App.JWTAuth.SigningMethod", Text(Child(jwt, "SigningMethod")));
  s.signing_key = FromEnv("App.JWTAuth.SigningKey", Text(Child(jwt, "SigningKey")));
  std::string expired = FromEnv("App.JWTAuth.Expired", Text(Child(jwt, "Expired")));
  s.expired_sec = expired.empty() ? 0 : std::stoll(expired);
  if (s.expired_sec <= 0) s.expired_sec = 3600;  // an already-expired token is of no use by hand
  if (!user_set) user = FromEnv("App.Root.UserName", Text(Child(Child(app, "Root"), "UserName")));

  // The service refuses to start with a shorter key (see config::kMinSigningKeyBytes); a token signed
  // with one would be of no use.
  if (s.signing_key.size() < 32) {
    std::cerr << "ds-token: App.JWTAuth.SigningKey is shorter than 32 bytes\n";
    return 1;
  }
  ds::auth::TokenService svc(s, nullptr);
  auto info = svc.Issue(user, project, type);
  if (!info.ok()) {
    std::cerr << "ds-token: " << info.error().Text() << "\n";
    return 1;
  }
  if (as_json) {
    std::cout << nlohmann::json{{"access_token", info->access_token},
                                {"token_type", info->token_type},
                                {"expires_at", info->expires_at}}
                     .dump()
              << "\n";
  } else {
    std::cout << info->access_token << "\n";
  }
  return 0;
}
