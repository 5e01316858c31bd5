// Address ranges (CIDR) and the source keys the limits count under.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::service::limits {

// One range, e.g. 10.0.0.0/8 or fd00::/8. An IPv4 address given as IPv6
// (::ffff:a.b.c.d) is matched as IPv4.
struct AddressRange {
    boost::asio::ip::address network;
    unsigned prefix = 0;

    bool contains(const boost::asio::ip::address& address) const;
};

// "CIDR[,CIDR...]"; a bare address is its own /32 or /128. Nothing for a
// list with a fault (which `fault` then names).
std::optional<std::vector<AddressRange>> parseRanges(std::string_view text, std::string* fault);

bool inAnyRange(const std::vector<AddressRange>& ranges, const boost::asio::ip::address& address);

// The address as 16 bytes (IPv4 as ::ffff:a.b.c.d) with everything after
// its first `v4Bits` (IPv4) or `v6Bits` (IPv6) bits cleared: the key of the
// network the address belongs to.
using SourceKey = std::array<std::uint8_t, 16>;
SourceKey sourceKey(const boost::asio::ip::address& address, unsigned v4Bits, unsigned v6Bits);

// IPv4 as IPv4, also when it came as ::ffff:a.b.c.d.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

}  // namespace quillfern::service::limits
