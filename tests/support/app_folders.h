// App folders for host programs and the tools, and the environment they run
// in: files made with their folders, a program copied into an application
// bundle, and a home, defaults folder and trust store of the test's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/endpoint_service.h"
#include "support/tracking_service.h"

namespace quillfern::testing {

// Variables to set (or, with nothing, to remove) for a child process.
using Environment = std::map<std::string, std::optional<std::string>>;

// Writes `content` to `path`, making the folders above it.
void writeFile(const std::filesystem::path& path, const std::string& content);
// What `path` holds; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// A shell script at `path` that only its owner may read, write and run.
void writeExecutable(const std::filesystem::path& path);

// `program` copied to `contents`/MacOS/`name`, with `info` written as
// `contents`/Info.plist when given; returns the copy.
std::filesystem::path installProgram(const std::filesystem::path& contents,
                                     const std::filesystem::path& program, const std::string& name,
                                     const std::optional<std::string>& info);

// The local tracking service listening on loopbackEndpointPort(); null when
// the compiled endpoint is elsewhere (loopbackSkipReason() says so).
std::unique_ptr<TrackingService> endpointService();

// A host app's environment: its user defaults in `config`, its home `home`,
// no proxy, and `caFile` as the trust store when given.
Environment hostEnvironment(const std::filesystem::path& config, const std::string& home,
                            const std::optional<std::string>& caFile = std::nullopt);

}  // namespace quillfern::testing
