#include "platform/posix/process_environment.h"

#include <cstdlib>

namespace quillfern::platform::posix_impl {

std::optional<std::string> ProcessEnvironment::variable(const std::string& name) const {
    // getenv does not race with other readers; a host that changes its
    // environment from another thread meanwhile is outside what POSIX allows.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace quillfern::platform::posix_impl
