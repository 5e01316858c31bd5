// Doubles of the platform services for tests and benchmarks: installed for a
// scope through the locator's replacement slot, over whatever was installed
// before.
#pragma once

#include <memory>

#include "platform/service_slot.h"

namespace quillfern::platform {

// Installs `services` for its lifetime, over whatever was installed before
// (members left empty keep what that set has), and restores the previous set
// when destroyed. Not for use while other threads call into the library.
class ScopedServicesOverride {
  public:
    explicit ScopedServicesOverride(Services services);
    ~ScopedServicesOverride();
    ScopedServicesOverride(const ScopedServicesOverride&) = delete;
    ScopedServicesOverride& operator=(const ScopedServicesOverride&) = delete;

  private:
    std::shared_ptr<const Services> previous_;
};

}  // namespace quillfern::platform
