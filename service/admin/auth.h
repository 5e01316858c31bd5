// Who may use the admin listener, and for what.
//
// The token file lists one token a line, each optionally preceded by its
// scope: "read TOKEN" (stats, export, metrics, dashboard, health) or
// "admin TOKEN" (all of these and erasure); a line with a token alone is
// "admin", so that a file of one token means what it always did. Trailing
// white space is not part of a token; blank lines are skipped.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/answer.h"

namespace quillfern::service::admin {

enum class Scope { read, admin };

// Whether a request granted `granted` may do what needs `needed`.
inline bool permits(Scope granted, Scope needed) {
    return granted == Scope::admin || needed == Scope::read;
}

// The scope a route needs: erasure (DELETE /api/devices/...) needs admin,
// everything else read.
Scope requiredScope(boost::beast::http::verb method, std::string_view path);

struct ScopedToken {
    std::string token;
    Scope scope = Scope::admin;
};

// Parses a token file's text; throws std::runtime_error when it holds no
// token.
std::vector<ScopedToken> parseTokens(std::string_view text, const std::string& path);

// Reads and parses the file; throws std::runtime_error when it cannot be
// read or parsed.
std::vector<ScopedToken> readTokenFile(const std::string& path);

// Failed attempts per source address (an IPv6 address by its /64), each
// making the next attempts from there wait longer: 250 ms after the first,
// doubling up to 30 s. An address is forgotten 15 minutes after its last
// failure or on a success; at most kMaxAddresses are tracked (the one
// failing least recently makes room).
class AuthThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxAddresses = 10000;

    // How long `address` must still wait before it may try (zero: now).
    Clock::duration wait(const boost::asio::ip::address& address, Clock::time_point now);
    void failed(const boost::asio::ip::address& address, Clock::time_point now);
    void succeeded(const boost::asio::ip::address& address);

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point until;
        Clock::time_point last;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

struct AuthDecision {
    std::optional<Scope> scope;            // nothing: refused
    AuthThrottle::Clock::duration wait{};  // refused for now: try again after this
};

class AdminAuth {
  public:
    // No tokens: every request is let in with the admin scope (the listener
    // is on loopback then).
    explicit AdminAuth(std::optional<std::vector<ScopedToken>> tokens);
    AdminAuth(const AdminAuth&) = delete;
    AdminAuth& operator=(const AdminAuth&) = delete;

    // "Authorization: Bearer TOKEN", or Basic with TOKEN as the password (any
    // user name), checked against every token in constant time. A request
    // that carries a wrong token slows down its address (see AuthThrottle);
    // one without credentials does not (a browser asks first without them).
    AuthDecision check(const http::Request& request, const boost::asio::ip::address& peer);

    // Replaces the tokens (reload); requests already checked keep their scope.
    void replaceTokens(const std::vector<ScopedToken>& tokens);

    // Whether requests must carry a token at all.
    bool hasToken() const { return !open_; }

    // 401 with a JSON error and the challenges a browser answers.
    static http::Answer refusal();
    // 403: the token's scope does not cover the route.
    static http::Answer forbidden();
    // 429 with Retry-After, for an address that must wait.
    static http::Answer throttled(AuthThrottle::Clock::duration wait);

  private:
    struct Tokens;
    std::shared_ptr<const Tokens> tokens() const;

    const bool open_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Tokens> tokens_;
    AuthThrottle throttle_;
};

}  // namespace quillfern::service::admin
