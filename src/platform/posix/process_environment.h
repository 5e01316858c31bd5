// The environment of this process, read with getenv at each call.
#pragma once

#include "platform/environment.h"

namespace quillfern::platform::posix_impl {

class ProcessEnvironment : public Environment {
  public:
    std::optional<std::string> variable(const std::string& name) const override;
};

}  // namespace quillfern::platform::posix_impl
