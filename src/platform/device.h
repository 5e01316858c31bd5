// The device the app runs on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::platform {

// A 128-bit identifier (Foundation's NSUUID).
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // Standard text form: 8-4-4-4-12 upper-case hexadecimal digits.
    std::string UUIDString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

class Device {
  public:
    virtual ~Device() = default;

    // An identifier scoped to the app's vendor; nothing when the machine has none.
    virtual std::optional<UUID> identifierForVendor() = 0;
    // The name shown to the device's user; nothing when unavailable.
    virtual std::optional<std::string> name() = 0;
    // The operating system's version; nothing when unavailable.
    virtual std::optional<std::string> systemVersion() = 0;
};

}  // namespace quillfern::platform
