/*
 * Parses comma-separated address ranges, tests addresses against them, and derives the masked
 * 16-byte keys that addresses are counted under. An IPv4-mapped IPv6 address is first reduced to
 * IPv4, so both spellings of one host give the same result. Both families are then written in one
 * 128-bit form and the bits after the prefix cleared, which turns a range test into comparing two
 * arrays. The functions work on their arguments alone and share no state.
 */
#include "limits/address_range.h"

#include <charconv>

namespace quillfern::service::limits {

namespace ip = boost::asio::ip;

namespace {

SourceKey bytesOf(const ip::address& address) {
    const ip::address plain = plainAddress(address);
    if (plain.is_v4()) {
        return ip::make_address_v6(ip::v4_mapped, plain.to_v4()).to_bytes();
    }
    return plain.to_v6().to_bytes();
}

// Clears every bit after the first `bits` of the 16 bytes.
void keepBits(SourceKey& bytes, unsigned bits) {
    for (unsigned i = 0; i < bytes.size(); ++i) {
        const unsigned first = i * 8;
        if (first >= bits) {
            bytes[i] = 0;
        } else if (bits - first < 8) {
            bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - (bits - first)));
        }
    }
}

}  // namespace

ip::address plainAddress(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

SourceKey sourceKey(const ip::address& address, unsigned v4Bits, unsigned v6Bits) {
    SourceKey bytes = bytesOf(address);
    // An IPv4 address is the last 32 of the 128 bits.
    keepBits(bytes, plainAddress(address).is_v4() ? 96 + v4Bits : v6Bits);
    return bytes;
}

bool AddressRange::contains(const ip::address& address) const {
    const ip::address plain = plainAddress(address);
    // Without this check an IPv6 range with a short prefix, such as ::/0, would also match IPv4
    // addresses, since those are compared in their mapped form.
    if (plain.is_v4() != network.is_v4()) {
        return false;
    }
    const unsigned bits = network.is_v4() ? 96 + prefix : prefix;
    SourceKey mine = bytesOf(network);
    SourceKey theirs = bytesOf(plain);
    keepBits(mine, bits);
    keepBits(theirs, bits);
    return mine == theirs;
}

bool inAnyRange(const std::vector<AddressRange>& ranges, const ip::address& address) {
    for (const auto& range : ranges) {
        if (range.contains(address)) {
            return true;
        }
    }
    return false;
}

// The text in double quotes, built by appending: GCC 12 at -O2 warns
// (-Wrestrict, wrongly) about a literal + std::string here.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '"').append(text).append(1, '"');
    return out;
}

std::optional<std::vector<AddressRange>> parseRanges(std::string_view text, std::string* fault) {
    std::vector<AddressRange> ranges;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const auto slash = item.find('/');
        const std::string host(item.substr(0, slash));
        boost::system::error_code ec;
        const ip::address address = plainAddress(ip::make_address(host, ec));
        if (ec) {
            *fault = quoted(item) + " is not an address range (ADDRESS[/PREFIX])";
            return std::nullopt;
        }
        const unsigned max = address.is_v4() ? 32 : 128;
        unsigned prefix = max;
        if (slash != std::string_view::npos) {
            const std::string_view bits = item.substr(slash + 1);
            const auto [end, error] =
                std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            // from_chars stops at the first character that is not a digit, so the end check is
            // what refuses "8x".
            if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() ||
                prefix > max) {
                *fault = quoted(item) + ": the prefix must be 0-" + std::to_string(max);
                return std::nullopt;
            }
        }
        ranges.push_back({address, prefix});
        if (comma == std::string_view::npos) {
            return ranges;
        }
        // After a trailing comma the text is empty, and the next round refuses the empty item as
        // an address.
        text.remove_prefix(comma + 1);
    }
}

}  // namespace quillfern::service::limits
