// The limits per source: a token bucket of reports per source address (an
// IPv4 address, an IPv6 /64), and per app a budget of new devices per source
// network (IPv4 /24, IPv6 /48) that refills over an hour.
//
// Memory stays bounded under a flood from many addresses: each of the two
// tables has kEntries fixed entries (48 bytes each, 3 MiB a table) in sets
// of kWays; a source not in its set takes the place of the set's least
// recently seen entry (a source evicted and seen again starts with a full
// bucket).
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "limits/address_range.h"

namespace quillfern::service::limits {

// --rate-limit PER_SECOND[:BURST]; perSecond 0 turns it off.
struct RateLimit {
    double perSecond = 10;
    double burst = 100;
};

inline constexpr int kDefaultNewDevicesPerHour = 1000;

// --new-device-limit PER_HOUR; 0 turns it off.
struct NewDeviceLimit {
    std::int64_t perHour = kDefaultNewDevicesPerHour;
};

// The limiter's time, replaced by tests.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class SourceLimiter {
  public:
    static constexpr std::size_t kEntries = 65536;  // per table
    static constexpr std::size_t kWays = 8;

    SourceLimiter(
        RateLimit rate, NewDeviceLimit newDevices,
        SteadyNow now = [] { return std::chrono::steady_clock::now(); });
    ~SourceLimiter();
    SourceLimiter(const SourceLimiter&) = delete;
    SourceLimiter& operator=(const SourceLimiter&) = delete;

    bool limitsNewDevices() const { return newDevices_.perHour > 0; }

    // Takes one report from the bucket of `source`'s address. Nothing when
    // the report may pass; otherwise the whole seconds until it could.
    std::optional<std::chrono::seconds> takeReport(const boost::asio::ip::address& source);

    // Takes one new device from the budget of `bundleId` from `source`'s
    // network, before the report is committed. Nothing when there was one;
    // otherwise the whole seconds until there is.
    std::optional<std::chrono::seconds> reserveNewDevice(const boost::asio::ip::address& source,
                                                         const std::string& bundleId);
    // Gives a reserved new device back: the report was of a known device,
    // or was not stored.
    void returnNewDevice(const boost::asio::ip::address& source, const std::string& bundleId);

  private:
    class Table;
    RateLimit rate_;
    NewDeviceLimit newDevices_;
    SteadyNow now_;
    std::unique_ptr<Table> reports_;
    std::unique_ptr<Table> devices_;
};

// The key of a new-device budget: the source network and a hash of the app.
using BudgetKey = std::array<std::uint8_t, 24>;

}  // namespace quillfern::service::limits
