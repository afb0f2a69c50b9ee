// Setting templates: ConvertVariable fills every text inside a settings value with the request's
// variables, the time, project system variables, platform records and script expressions.
// Stateless; thread-safe as long as the collaborators are.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/clock.h"
#include "common/log.h"
#include "common/result.h"
#include "platform/platform_client.h"
#include "script/script_runner.h"
#include "tmpl/system_variables.h"

namespace ds::tmpl {

// What an evaluation may reach. Null collaborators make the expressions that need them fail.
struct TemplateEnv {
  log::Context log;
  platform::PlatformClient* platform = nullptr;  // record references
  SystemVariables* system_variables = nullptr;
  script::ScriptRunner* scripts = nullptr;  // script expressions
  std::shared_ptr<const Clock> clock;       // "{{#$time}}"; null: the system clock
};

// Texts are evaluated as templates (then "@#$" becomes "$"), objects and lists converted member by
// member (object keys get the same "@#$" replacement), other values returned unchanged. variables
// is the JSON text of the request data; its "#project" names the project of the lookups.
Result<nlohmann::json> ConvertVariable(const TemplateEnv& env, std::string_view variables,
                                       const nlohmann::json& value);

// One template against parsed variables: the value of a single piece keeps its type, several pieces
// give their texts joined.
Result<nlohmann::json> EvaluateTemplate(const TemplateEnv& env, const nlohmann::json& variables,
                                        std::string_view text);

}  // namespace ds::tmpl
