// Which argument of a command names the key that routes it to a cluster node.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ds::redis::detail {

// EVAL/EVALSHA (and their _RO forms, FCALL): the first key when numkeys > 0; server commands
// (PING, INFO, TIME, CLUSTER, SCRIPT, ...): none; anything else: argv[1].
std::optional<std::string> RoutingKey(const std::vector<std::string>& argv);

}  // namespace ds::redis::detail
