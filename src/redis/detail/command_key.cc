/*
 * Picks the argument that routes a command, comparing names in upper case so `get` and `GET` route
 * alike; nullopt means no key decides the node.
 */
#include "redis/detail/command_key.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace ds::redis::detail {
namespace {

std::string Upper(std::string s) {
  // Taking unsigned char matters: toupper is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

constexpr std::array<std::string_view, 22> kKeyless = {
    "PING",   "ECHO",    "INFO",     "TIME",    "DBSIZE",    "CLUSTER", "SCRIPT", "CONFIG",
    "CLIENT", "COMMAND", "FLUSHALL", "FLUSHDB", "RANDOMKEY", "KEYS",    "SCAN",   "SELECT",
    "AUTH",   "HELLO",   "LASTSAVE", "MEMORY",  "SLOWLOG",   "LATENCY"};

}  // namespace

std::optional<std::string> RoutingKey(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return std::nullopt;
  std::string cmd = Upper(argv[0]);
  if (cmd == "EVAL" || cmd == "EVALSHA" || cmd == "EVAL_RO" || cmd == "EVALSHA_RO" || cmd == "FCALL" ||
      cmd == "FCALL_RO") {
    // `EVAL script 2 a b` routes by argv[3], `a`; the other keys are not examined here.
    if (argv.size() < 4 || argv[2] == "0") return std::nullopt;
    return argv[3];
  }
  if (std::find(kKeyless.begin(), kKeyless.end(), cmd) != kKeyless.end()) return std::nullopt;
  return argv[1];
}

}  // namespace ds::redis::detail
