/*
 * Builds the text dictionary that the download check later encodes as its JSON body. The facts
 * come from the main bundle and a device object, and each lookup yields an optional whose absent
 * case is replaced by a fixed text. A missing bundle or device therefore changes only the values:
 * the dictionary carries the same six keys either way.
 */
#include "download_check/download_report.h"

#include <memory>
#include <optional>

#include "platform/services.h"

namespace quillfern::download_check {
namespace {

// The text under `key` in a freshly fetched info dictionary, when it is a text.
std::optional<std::string> infoText(const platform::Bundle& bundle, const std::string& key) {
    // Held until the text has been copied out, because the pointer from textValue may refer into
    // this dictionary.
    std::shared_ptr<const platform::Dictionary> info = bundle.infoDictionary();
    if (!info) {
        return std::nullopt;
    }
    if (const std::string* text = platform::textValue(*info, key)) {
        return *text;
    }
    return std::nullopt;
}

}  // namespace

DownloadReport getDownloadReport() {
    std::unique_ptr<platform::Device> device = platform::newDevice();
    std::shared_ptr<platform::Bundle> bundle = platform::mainBundle();
    auto bundleText = [&](const char* key) {
        return bundle ? infoText(*bundle, key) : std::nullopt;
    };

    std::string bundleId =
        (bundle ? bundle->bundleIdentifier() : std::nullopt).value_or("Default Bundle ID");
    std::string appName = bundleText("CFBundleName").value_or("Default App Name");
    std::optional<platform::UUID> vendorId = device ? device->identifierForVendor() : std::nullopt;
    std::string deviceId = vendorId ? vendorId->UUIDString() : std::string("Default Device ID");
    std::string modelNumber = (device ? device->name() : std::nullopt).value_or("");
    std::string osVersion = (device ? device->systemVersion() : std::nullopt).value_or("");
    std::string shortVersion = bundleText("CFBundleShortVersionString").value_or("");
    std::string buildNumber = bundleText("CFBundleVersion").value_or("");
    // Version 1.2 with build 34 gives "Version: 1.2.34"; with both missing the text is "Version:
    // .".
    std::string buildVersion = "Version: " + shortVersion + "." + buildNumber;

    DownloadReport report;
    report.emplace(kDeviceIdKey, std::move(deviceId));
    report.emplace(kBundleIdKey, std::move(bundleId));
    report.emplace(kBuildVersionKey, std::move(buildVersion));
    report.emplace(kAppNameKey, std::move(appName));
    report.emplace(kOsVersionKey, std::move(osVersion));
    report.emplace(kModelNumberKey, std::move(modelNumber));
    return report;
}

}  // namespace quillfern::download_check
