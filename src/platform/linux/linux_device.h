// The device facts on Linux: a vendor-scoped identifier derived like systemd's
// app-specific machine id, the pretty host name and the OS release version.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/bundle.h"
#include "platform/device.h"

namespace quillfern::platform::linux_impl {

// Every file the device reads; the defaults are the system's own.
struct DevicePaths {
    std::string machineId = "/etc/machine-id";
    std::string dbusMachineId = "/var/lib/dbus/machine-id";
    std::string machineInfo = "/etc/machine-info";
    std::string osRelease = "/etc/os-release";
    std::string usrLibOsRelease = "/usr/lib/os-release";
};

// The vendor text the identifier is scoped to; nothing when it cannot be told.
using VendorSource = std::function<std::optional<std::string>()>;

// The vendor of an app: its bundle identifier without the last dot-separated
// component (the whole identifier when it has no dot), or the executable's file
// name when there is no identifier.
std::optional<std::string> vendorOf(const std::optional<std::string>& bundleIdentifier,
                                    const std::optional<std::string>& executableName);

// The vendor of the running app: from the identifier of `mainBundle` (which
// may be null), else from the running executable's file name.
std::optional<std::string> mainBundleVendor(const Bundle* mainBundle);

class LinuxDevice final : public Device {
  public:
    // The files in `paths`; `vendor` is asked for the vendor on each call of
    // identifierForVendor.
    LinuxDevice(DevicePaths paths, VendorSource vendor);

    // HMAC-SHA256 keyed by the machine id over the first 16 bytes of SHA-256 of
    // the vendor text, cut to 16 bytes and marked as a version 4 UUID; the same
    // value as `systemd-id128 machine-id --app-specific=<app id> --uuid`.
    // Nothing without a usable machine id or vendor. The machine id itself is
    // read for each call and wiped after use.
    std::optional<UUID> identifierForVendor() override;

    // PRETTY_HOSTNAME of machine-info when set and not empty, else the host name.
    std::optional<std::string> name() override;

    // VERSION_ID of os-release (/etc's file, or /usr/lib's only when /etc's does
    // not exist), else the kernel release.
    std::optional<std::string> systemVersion() override;

  private:
    DevicePaths paths_;
    VendorSource vendor_;
};

}  // namespace quillfern::platform::linux_impl
