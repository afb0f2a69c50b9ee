// The service's main sequence: configuration, logging, wiring, servers and registration, the BI back
// end's loading, then waiting for a terminating signal and shutting down in order.
#pragma once

#include <chrono>

#include "config/config.h"

namespace ds::app {

// Runs the service until a terminating signal; returns the process exit status.
int Run(const config::Options& options, char** envp);

// `data-service secrets rotate`: re-encrypts every stored secret of every project under the current key
// (clear ones too), prints the counts and returns the exit status (1 when a value could not be read).
int RotateSecrets(const config::Options& options, char** envp);

// How long the shutdown waits for requests in flight (App.Server.ShutdownTimeout, 30 s when unset);
// the process ends at the latest kCleanUpAllowance after it.
std::chrono::seconds ShutdownGrace(const config::ServerConfig& server);
inline constexpr std::chrono::seconds kCleanUpAllowance{15};

}  // namespace ds::app
