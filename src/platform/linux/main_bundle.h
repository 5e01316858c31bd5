// Which bundle is the app's main bundle on Linux.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/bundle.h"
#include "platform/linux/flatpak_bundle.h"

namespace quillfern::platform::linux_impl {

// What the main bundle is found from when the host names none.
struct MainBundleSources {
    std::filesystem::path executable;  // the running executable
    FlatpakPaths flatpak;              // the sandbox's files, when there is one
};

// The Info.plist of a folder a host names as its bundle: `<folder>/Info.plist`
// when something is there, else `<folder>/Contents/Info.plist` (an
// application bundle App.app). Empty when the folder is empty.
std::filesystem::path namedBundleInfoPlist(const std::filesystem::path& folder);

// The main bundle found for an app: the Info.plist beside its executable
// when that reads as a dictionary; else, in a Flatpak sandbox, the Flatpak
// app; else the bundle beside the executable as it is (without readable
// Info.plist, so with no identifier and no information dictionary).
std::shared_ptr<Bundle> findMainBundle(const MainBundleSources& sources);

}  // namespace quillfern::platform::linux_impl
