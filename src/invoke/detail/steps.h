// Steps every kind of invocation shares: the script a setting names (the interface's, else its
// group's), the input script applied to the request data, and the error wrapping of its codes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "catalog/data_interface_service.h"
#include "common/deadline.h"
#include "common/result.h"
#include "script/script_runner.h"

namespace ds::invoke::detail {

inline constexpr int kCodeInputScript = 160030008;
inline constexpr int kCodeVariables = 160030010;

// A 400 response error with the code and default text, the cause kept.
Error Wrap(const Error& cause, int code, const char* message);
// The body as JSON text; invalid UTF-8 replaced (for debug lines).
std::string Dump(const nlohmann::json& j);
// The script under `key` of the interface's setting, else of its group's; empty when none.
std::string ScriptOf(const catalog::DataInterfaceSchema& iface, const char* key);

struct PreparedInput {
  nlohmann::json data;    // after the input script
  std::string variables;  // data as JSON text, the templates' variables
};
// Runs the input script (a script without the handler leaves the data as it is) and serialises the
// result.
// The script ends by `deadline` (the request's) at the latest.
Result<PreparedInput> PrepareInput(script::ScriptRunner* scripts, const catalog::DataInterfaceSchema& iface,
                                   nlohmann::json data, const Deadline& deadline);
// Sets "#project" of object data to `project`, the invocation's checked project, serialising the
// variables again when that changed them. An input script may hand back data the caller wrote (a
// nested object, a copied member) and the templates read system variables and records of the project
// "#project" names: it must never name another one.
Status PinProject(PreparedInput& input, const std::string& project);

}  // namespace ds::invoke::detail
