// The service's limits on what one connection may use, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace quillfern::service::limits {

// The request line and header fields together.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// A report is six short strings; anything larger is refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Open connections, both listeners together. More wait in the listen queue.
// (The default of --max-connections.)
inline constexpr int kDefaultMaxConnections = 1024;

// From accepting a connection to the end of its TLS handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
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

// On SIGTERM/SIGINT, how long requests in flight may take to finish before
// their connections are closed anyway.
inline constexpr std::chrono::seconds kShutdownGrace{20};

// What a 503 asks the client to wait, in seconds.
inline constexpr int kRetryAfterSeconds = 30;

}  // namespace quillfern::service::limits
