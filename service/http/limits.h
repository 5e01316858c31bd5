// The service's limits on what one connection may use, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace quillfern::service::limits {

// The request line and header fields together.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// A report is six short strings; anything larger is refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Open connections (handshakes included) of the public listener. More wait
// in the listen queue. (The default of --max-connections.)
inline constexpr int kDefaultMaxConnections = 1024;
// Open connections of the admin listener, a budget of its own so that
// public clients cannot lock the operator out. (--max-admin-connections)
inline constexpr int kDefaultMaxAdminConnections = 64;
// Connections (handshakes included) from one source address on one
// listener; more from that address are closed at once. 0 turns the check
// off. (--max-connections-per-address)
inline constexpr int kDefaultMaxConnectionsPerAddress = 32;

// From accepting a connection to the end of its TLS handshake.
// (The default of --handshake-timeout.)
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};
// From the first byte of a request to the end of its header: a client that
// trickles its header is cut off after this, whatever it still sends.
inline constexpr std::chrono::seconds kHeaderReadTimeout{10};
// From the end of the header to the end of the body.
inline constexpr std::chrono::seconds kBodyReadTimeout{20};
// How long a kept-alive connection may wait for its next request.
// (The default of --idle-timeout.)
inline constexpr std::chrono::seconds kIdleTimeout{30};
// Writing one answer, or one chunk of a streamed answer.
inline constexpr std::chrono::seconds kWriteTimeout{30};

// After a refusal that leaves part of the request unread (413), the rest is
// read and thrown away for at most this long and this much, so that closing
// does not reset the connection before the client has read the answer.
inline constexpr std::chrono::seconds kDrainTimeout{3};
inline constexpr std::size_t kMaxDrainBytes = 16 * 1024 * 1024;

// Writing the TLS close_notify that ends a connection.
inline constexpr std::chrono::seconds kCloseNotifyTimeout{2};

// On SIGTERM/SIGINT, how long requests in flight may take to finish before
// their connections are closed anyway. (The default of --shutdown-grace.)
inline constexpr std::chrono::seconds kDefaultShutdownGrace{20};

// A listener whose accepts or TLS set-ups have failed, with no connection
// taken in between, for this long is unhealthy (/healthz answers 503)...
inline constexpr std::chrono::seconds kFailingUnhealthy{5};
// ...and for this long ends the process (exit status 1), so that its
// supervisor starts it again.
inline constexpr std::chrono::seconds kFailingFatal{30};
// Pause before accepting again after a failed accept or TLS set-up.
inline constexpr std::chrono::milliseconds kAcceptRetry{100};

// What a 503 asks the client to wait, in seconds.
inline constexpr int kRetryAfterSeconds = 30;

}  // namespace quillfern::service::limits
