// The download report: six texts about the app and the device.
#pragma once

#include <string>

#include "platform/data.h"

namespace quillfern::download_check {

// Text keys to values; every value the library puts in is a std::string.
using DownloadReport = platform::Dictionary;

inline constexpr const char* kDeviceIdKey = "DeviceId";
inline constexpr const char* kBundleIdKey = "BundleId";
inline constexpr const char* kBuildVersionKey = "BuildVersion";
inline constexpr const char* kAppNameKey = "AppName";
inline constexpr const char* kOsVersionKey = "osVersion";
inline constexpr const char* kModelNumberKey = "ModelNumber";

// Gathers the report afresh from the main bundle and a new device object.
// Never fails: each missing fact takes its fallback text.
DownloadReport getDownloadReport();

}  // namespace quillfern::download_check
