#include "platform/services.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/linux/linux_services.h"
#include "platform/service_slot.h"

namespace quillfern::platform {
namespace {

// The replacement slot. Leaked on purpose: no static destructor may run while
// the session thread is still using a service at exit.
struct OverrideSlot {
    std::atomic<bool> active{false};
    std::mutex mutex;
    std::shared_ptr<const Services> services;
};

OverrideSlot& slot() {
    static auto* instance = new OverrideSlot;
    return *instance;
}

std::shared_ptr<const Services> currentOverride() {
    OverrideSlot& s = slot();
    if (!s.active.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard lock(s.mutex);
    return s.services;
}

// The production main bundle: made (or named) once, then never replaced or
// destroyed. Readers take the published pointer without the lock.
struct MainBundleSlot {
    std::atomic<std::shared_ptr<Bundle>*> bundle{nullptr};
    std::mutex mutex;  // held while the bundle is being made or named
};

MainBundleSlot& mainBundleSlot() {
    static auto* instance = new MainBundleSlot;
    return *instance;
}

}  // namespace

std::shared_ptr<UserDefaults> standardUserDefaults() {
    if (auto o = currentOverride(); o && o->standardUserDefaults) {
        return o->standardUserDefaults();
    }
    static auto* instance = new std::shared_ptr<UserDefaults>(
        linux_impl::makeStandardUserDefaults(*mainBundle()));  // never destroyed
    return *instance;
}

std::shared_ptr<Bundle> mainBundle() {
    if (auto o = currentOverride(); o && o->mainBundle) {
        return o->mainBundle();
    }
    MainBundleSlot& s = mainBundleSlot();
    if (auto* bundle = s.bundle.load(std::memory_order_acquire)) {
        return *bundle;
    }
    std::lock_guard lock(s.mutex);
    if (auto* bundle = s.bundle.load(std::memory_order_acquire)) {
        return *bundle;
    }
    auto* made = new std::shared_ptr<Bundle>(linux_impl::makeMainBundle());  // never destroyed
    s.bundle.store(made, std::memory_order_release);
    return *made;
}

MainBundleNaming nameMainBundle(const std::string& path) {
    MainBundleSlot& s = mainBundleSlot();
    std::lock_guard lock(s.mutex);
    if (s.bundle.load(std::memory_order_acquire) != nullptr) {
        return MainBundleNaming::alreadyRead;
    }
    // A NUL would cut the path short in the system calls.
    if (path.empty() || path.find('\0') != std::string::npos) {
        return MainBundleNaming::noInfoPlist;
    }
    std::shared_ptr<Bundle> named = linux_impl::makeNamedBundle(path);
    if (!named) {
        return MainBundleNaming::noInfoPlist;
    }
    s.bundle.store(new std::shared_ptr<Bundle>(std::move(named)),  // never destroyed
                   std::memory_order_release);
    return MainBundleNaming::named;
}

std::unique_ptr<Device> newDevice() {
    if (auto o = currentOverride(); o && o->newDevice) {
        return o->newDevice();
    }
    return linux_impl::makeDevice(mainBundle());
}

std::shared_ptr<URLSession> sharedSession() {
    if (auto o = currentOverride(); o && o->sharedSession) {
        return o->sharedSession();
    }
    static auto* instance =
        new std::shared_ptr<URLSession>(linux_impl::makeSharedSession());  // never destroyed
    return *instance;
}

std::shared_ptr<JSONSerialization> jsonSerialization() {
    if (auto o = currentOverride(); o && o->jsonSerialization) {
        return o->jsonSerialization();
    }
    static auto* instance = new std::shared_ptr<JSONSerialization>(
        linux_impl::makeJSONSerialization());  // never destroyed
    return *instance;
}

std::shared_ptr<const Environment> processEnvironment() {
    if (auto o = currentOverride(); o && o->processEnvironment) {
        return o->processEnvironment();
    }
    static auto* instance = new std::shared_ptr<const Environment>(
        linux_impl::makeProcessEnvironment());  // never destroyed
    return *instance;
}

std::shared_ptr<const Services> installedServices() {
    return currentOverride();
}

std::shared_ptr<const Services> exchangeServices(std::shared_ptr<const Services> services) {
    OverrideSlot& s = slot();
    std::lock_guard lock(s.mutex);
    std::shared_ptr<const Services> previous = std::move(s.services);
    s.services = std::move(services);
    s.active.store(s.services != nullptr, std::memory_order_release);
    return previous;
}

}  // namespace quillfern::platform
