/*
 * Binds a set of platform services to one given app and installs it process-wide through
 * exchangeServices. The bundle and the defaults store are captured once and handed out again on
 * each call, while newDevice makes a device per call.
 */
#include "platform/linux/app_services.h"

#include <utility>

#include "platform/linux/linux_services.h"
#include "platform/service_slot.h"

namespace quillfern::platform::linux_impl {

void serveApp(const AppIdentity& app) {
    Services services;
    services.mainBundle = [bundle = app.bundle] { return bundle; };
    services.standardUserDefaults =
        [store = makeStandardUserDefaults(*app.bundle, app.executableName.value_or(""))] {
            return store;
        };
    services.newDevice = [bundle = std::shared_ptr<const Bundle>(app.bundle),
                          executable = app.executableName] {
        return makeDevice(bundle, executable);
    };
    exchangeServices(std::make_shared<const Services>(std::move(services)));
}

}  // namespace quillfern::platform::linux_impl
