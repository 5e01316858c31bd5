// The service's problem log: one line per problem on standard error.
#pragma once

#include <string_view>

namespace quillfern::service {

// Writes "quillfern-service: MESSAGE" and a newline to standard error, whole,
// also when several threads log at once. Never pass a secret.
void logProblem(std::string_view message) noexcept;

}  // namespace quillfern::service
