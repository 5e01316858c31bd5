// The PROXY protocol header (versions 1 and 2) that a TCP proxy sends before
// the connection's own bytes, naming the client it connects for.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::service::http {

// A version 2 header with more bytes than this (TLVs included) is refused.
inline constexpr std::size_t kMaxProxyHeaderBytes = 16 + 2048;

struct ProxyHeader {
    enum class State {
        Incomplete,  // a header may follow: read more
        Absent,      // the bytes start otherwise (a TLS handshake)
        Invalid,     // a header, but a faulty one (`fault` says how)
        Complete,    // the first `length` bytes are the header
    };
    State state = State::Incomplete;
    std::size_t length = 0;
    // The client; nothing for v1 UNKNOWN, v2 LOCAL and families without
    // addresses (the peer itself is then the client).
    std::optional<boost::asio::ip::tcp::endpoint> source;
    std::string fault;
};

// Reads the header at the start of `bytes`, the bytes received so far.
ProxyHeader parseProxyHeader(std::string_view bytes);

}  // namespace quillfern::service::http
