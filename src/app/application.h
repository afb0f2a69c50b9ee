// The service's main sequence: configuration, logging, wiring, servers and registration, the BI back
// end's loading, then waiting for a terminating signal and shutting down in order.
#pragma once

#include "config/config.h"

namespace ds::app {

// Runs the service until a terminating signal; returns the process exit status.
int Run(const config::Options& options, char** envp);

}  // namespace ds::app
