// Settings of the platform client (App.API), filled by the start-up wiring.
#pragma once

#include <map>
#include <string>

namespace ds::platform {

struct PlatformOptions {
  // etcd key of the platform's shared configuration document; kept for completeness, not read here.
  std::string etcd_config = "/vortel/config/pro.json";
  // Only registry instances whose metadata hold all these pairs are used (empty: any instance).
  std::map<std::string, std::string> metadata;
  // Registry names of the platform services by role: "project" and "core" (defaults: the role).
  std::map<std::string, std::string> services;
  // Access-token kind: "tenant" (from the project service) or "project" (from the core service for
  // project_id); anything else fails every call with "未知ak、sk类型".
  std::string type;
  std::string project_id;
  std::string ak;
  std::string sk;
  int timeout_seconds = 120;  // deadline of every call; 0: 120
  int limit_mib = 0;          // largest message sent or received; 0: 100 MiB
  bool debug = false;         // log every call (never the token)
};

}  // namespace ds::platform
