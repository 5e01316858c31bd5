// The address a request is counted under: the peer's, or behind a trusted
// proxy the client's, from X-Forwarded-For.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "limits/address_range.h"

namespace quillfern::service::limits {

// When `peer` is in `trusted`, the rightmost address of `forwardedFor` (the
// X-Forwarded-For fields, joined with ", " in the order received) that is
// not itself in `trusted`; the leftmost when all are. An entry that is not
// an address ends the walk at the hop to its right. Otherwise `peer`: the
// header of an untrusted peer says nothing.
boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer,
                                       std::string_view forwardedFor,
                                       const std::vector<AddressRange>& trusted);

// Without trusted proxies: notices one peer sending many different
// X-Forwarded-For values, which a proxy in front does, and says once that
// every client is then limited as one. Remembers a few values of a few
// peers (kPeers in a fixed table), so a flood cannot grow it.
class ProxyHint {
  public:
    static constexpr std::size_t kPeers = 1024;
    static constexpr std::size_t kDistinct = 16;  // values that make a proxy

    // True once, for the call that found the proxy; the caller logs it.
    bool notice(const boost::asio::ip::address& peer, std::string_view forwardedFor);

  private:
    struct Peer {
        SourceKey key{};
        std::array<std::uint64_t, kDistinct> values{};
        std::size_t count = 0;
    };
    std::atomic<bool> said_{false};
    std::mutex mutex_;
    std::vector<Peer> peers_ = std::vector<Peer>(kPeers);
};

}  // namespace quillfern::service::limits
