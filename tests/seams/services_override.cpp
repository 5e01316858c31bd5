#include "seams/services_override.h"

#include <utility>

namespace quillfern::platform {

ScopedServicesOverride::ScopedServicesOverride(Services services) {
    std::shared_ptr<const Services> previous = installedServices();
    // Members left empty keep what was installed before.
    if (previous) {
        if (!services.standardUserDefaults)
            services.standardUserDefaults = previous->standardUserDefaults;
        if (!services.mainBundle)
            services.mainBundle = previous->mainBundle;
        if (!services.newDevice)
            services.newDevice = previous->newDevice;
        if (!services.sharedSession)
            services.sharedSession = previous->sharedSession;
        if (!services.jsonSerialization)
            services.jsonSerialization = previous->jsonSerialization;
        if (!services.processEnvironment)
            services.processEnvironment = previous->processEnvironment;
    }
    previous_ = exchangeServices(std::make_shared<const Services>(std::move(services)));
}

ScopedServicesOverride::~ScopedServicesOverride() {
    exchangeServices(std::move(previous_));
}

}  // namespace quillfern::platform
