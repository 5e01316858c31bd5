// The process environment, the counterpart of NSProcessInfo's environment:
// the library reads one variable at a time through it.
#pragma once

#include <optional>
#include <string>

namespace quillfern::platform {

class Environment {
  public:
    virtual ~Environment() = default;
    // The variable's value as it is now; nothing when it is not set.
    virtual std::optional<std::string> variable(const std::string& name) const = 0;
};

}  // namespace quillfern::platform
