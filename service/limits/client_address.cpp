/*
 * Finds the address a request is limited under by walking X-Forwarded-For from the right, and
 * detects an unlisted proxy by counting the different header values one peer sends. The walk
 * depends on its arguments alone. The detection keeps hashes of the values in a fixed table under
 * a mutex, and an atomic flag ends that work once it has reported.
 */
#include "limits/client_address.h"

#include <algorithm>
#include <string>

namespace quillfern::service::limits {

namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

ip::address clientAddress(const ip::address& peer, std::string_view forwardedFor,
                          const std::vector<AddressRange>& trusted) {
    ip::address client = plainAddress(peer);
    if (!inAnyRange(trusted, client)) {
        return client;
    }
    while (!forwardedFor.empty()) {
        const auto comma = forwardedFor.rfind(',');
        const std::string_view entry =
            trim(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor =
            comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        boost::system::error_code ec;
        const ip::address hop = ip::make_address(std::string(entry), ec);
        if (ec) {
            return client;
        }
        client = plainAddress(hop);
        if (!inAnyRange(trusted, client)) {
            return client;
        }
    }
    return client;
}

bool ProxyHint::notice(const ip::address& peer, std::string_view forwardedFor) {
    if (forwardedFor.empty() || said_.load(std::memory_order_relaxed)) {
        return false;
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : forwardedFor) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    const SourceKey key = sourceKey(peer, 32, 128);
    std::uint64_t slot = 0xcbf29ce484222325ULL;
    for (const auto byte : key) {
        slot = (slot ^ byte) * 0x100000001b3ULL;
    }
    std::lock_guard lock(mutex_);
    Peer& entry = peers_[slot % kPeers];
    // Peers that fall on one slot displace each other: the newcomer starts with no values, and the
    // table does not grow.
    if (entry.key != key) {
        entry = Peer{key, {}, 0};
    }
    const auto end = entry.values.begin() + static_cast<std::ptrdiff_t>(entry.count);
    if (std::find(entry.values.begin(), end, hash) != end) {
        return false;
    }
    entry.values[entry.count++] = hash;
    if (entry.count < kDistinct) {
        return false;
    }
    // Starting again at 0 keeps the next index inside the array. The exchange gives true to one
    // caller, even if others passed the first check of said_ before it was set.
    entry.count = 0;
    return !said_.exchange(true);
}

}  // namespace quillfern::service::limits
