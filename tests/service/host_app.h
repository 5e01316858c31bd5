// The example host app (examples/) reporting to a started service: the
// service listens on the build's loopback endpoint, the app trusts its CA.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/process.h"

namespace quillfern::testing {

// Why the host app cannot report to a service in this build (no loopback
// endpoint, or no host app built); none when it can.
std::optional<std::string> hostAppSkipReason();

// The --listen address of a service the host app reaches: the build's
// loopback endpoint port. Only when hostAppSkipReason() is none.
std::string hostAppListen();

// The host app run once with its defaults under `config` (made if missing),
// trusting `caFile`, with no proxy in the way, and its environment changed by
// `env` as runProcess changes it.
ProcessResult runHostApp(const std::string& caFile, const std::string& config,
                         const std::map<std::string, std::optional<std::string>>& env = {});

// Whether the host app's launch flag is in its defaults file under `config`.
bool hostAppFlagSet(const std::string& config);

// Runs the host app against a service that cannot store reports now: it
// says the download could not be tracked, with the service's 503, and its
// flag stays clear.
void expectHostAppRefusedWith503(const std::string& caFile, const std::string& config);

// Runs the host app against a service that stores its report: tracked, and
// its flag set.
void expectHostAppTracked(const std::string& caFile, const std::string& config);

}  // namespace quillfern::testing
