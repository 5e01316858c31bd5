// Token checks. Both sides are hashed before the comparison, and the given
// token is compared with every listed one, so that the time taken depends
// on neither the lengths nor the contents nor which token matched.
#include "admin/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillfern::service::admin {

namespace {

using Digest = std::array<unsigned char, 32>;

// Every digest is 32 bytes, so any two tokens are compared over the same length. The throw keeps a
// failed hash from being compared as if it were a real one.
Digest sha256(std::string_view text) {
    Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

// Standard base64 with padding; nothing on a malformed input.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        --size;
    }
    out.resize(size);
    return out;
}

constexpr std::string_view kSpace = " \t\r\n\v\f";

// The credentials of the Authorization field: nothing without the field,
// an empty string for one that gives no token.
std::optional<std::string> presentedToken(const http::Request& request) {
    const auto found = request.find(boost::beast::http::field::authorization);
    if (found == request.end()) {
        return std::nullopt;
    }
    const std::string_view value(found->value().data(), found->value().size());
    const auto space = value.find(' ');
    // A field without a blank gives no token, but it still counts as a wrong one in check(), where
    // a request without the field does not.
    if (space == std::string_view::npos) {
        return std::string();
    }
    const std::string_view scheme = value.substr(0, space);
    std::string_view credentials = value.substr(space + 1);
    while (!credentials.empty() && credentials.front() == ' ') {
        credentials.remove_prefix(1);
    }
    if (boost::beast::iequals(scheme, "Bearer")) {
        return std::string(credentials);
    }
    if (boost::beast::iequals(scheme, "Basic")) {
        const auto decoded = decodeBase64(credentials);
        if (decoded) {
            // The user name is ignored. The first colon ends it, so a token may itself hold
            // colons: "me:a:b" gives "a:b".
            const auto colon = decoded->find(':');
            if (colon != std::string::npos) {
                return decoded->substr(colon + 1);
            }
        }
    }
    return std::string();
}

// The throttle's key: an IPv4 address (also one mapped into IPv6), or the
// /64 network of an IPv6 address, which one host usually has whole.
std::string throttleKey(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        }
        auto bytes = v6.to_bytes();
        // Clears the last 8 of the 16 bytes and leaves the 64 network bits, so that changing the
        // lower half of an address does not start a new count.
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return address.to_string();
}

// The delays run 250 ms, 500 ms, 1 s and so on, doubling up to the eighth failure, where 32 s is
// cut to 30 s. A count with no new failure for more than 15 minutes starts again from zero.
constexpr auto kFirstDelay = std::chrono::milliseconds(250);
constexpr auto kMaxDelay = std::chrono::seconds(30);
constexpr auto kForget = std::chrono::minutes(15);

}  // namespace

// The prefix has to stay the same as kDevicesPath in the routes, or an erasure would be let
// through with the read scope. Other methods and paths, unknown ones included, need read.
Scope requiredScope(boost::beast::http::verb method, std::string_view path) {
    if (method == boost::beast::http::verb::delete_ && path.starts_with("/api/devices/")) {
        return Scope::admin;
    }
    return Scope::read;
}

std::vector<ScopedToken> parseTokens(std::string_view text, const std::string& path) {
    std::vector<ScopedToken> tokens;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Trailing white space is not part of a token (an editor's or
        // echo's newline); anything else on the line is.
        line = line.substr(0, line.find_last_not_of(kSpace) + 1);
        if (line.find_first_not_of(kSpace) == std::string_view::npos) {
            continue;
        }
        Scope scope = Scope::admin;
        for (const auto& [word, named] :
             {std::pair{std::string_view("read "), Scope::read}, {"admin ", Scope::admin}}) {
            // The words include their blank: "read abc" is the token "abc" with the read scope,
            // while "reader" is a token as a whole and gets admin. At most one word is taken off,
            // so "read admin x" is the token "admin x" with the read scope.
            if (line.starts_with(word) && line.size() > word.size()) {
                scope = named;
                line.remove_prefix(word.size());
                break;
            }
        }
        // No empty token gets here: the line is not blank, and a word is removed only when
        // something follows it. That matters because presentedToken gives an empty string for a
        // field without a token.
        tokens.push_back({std::string(line), scope});
    }
    if (tokens.empty()) {
        throw std::runtime_error("the admin token file " + path + " holds no token");
    }
    return tokens;
}

std::vector<ScopedToken> readTokenFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read the admin token file " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        throw std::runtime_error("cannot read the admin token file " + path);
    }
    return parseTokens(text.str(), path);
}

AuthThrottle::Clock::duration AuthThrottle::wait(const boost::asio::ip::address& address,
                                                 Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(throttleKey(address));
    // A wait that has run out counts as none, but the entry stays, so that the next wrong token
    // continues the count.
    if (found == entries_.end() || found->second.until <= now) {
        return Clock::duration::zero();
    }
    return found->second.until - now;
}

void AuthThrottle::failed(const boost::asio::ip::address& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    std::string key = throttleKey(address);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        // The table is cut back only when a new key needs room: first the entries older than
        // kForget go, then, if it is still full, the one whose last failure is oldest.
        if (entries_.size() >= kMaxAddresses) {
            std::erase_if(entries_,
                          [now](const auto& item) { return now - item.second.last > kForget; });
        }
        if (entries_.size() >= kMaxAddresses) {
            entries_.erase(std::min_element(
                entries_.begin(), entries_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
        }
        found = entries_.emplace(std::move(key), Entry{}).first;
    }
    Entry& entry = found->second;
    if (now - entry.last > kForget) {
        entry.failures = 0;
    }
    // The cap keeps the counter from overflowing; the delay reaches its maximum well before 32.
    entry.failures = std::min(entry.failures + 1, 32);
    Clock::duration delay = kFirstDelay;
    for (int i = 1; i < entry.failures && delay < kMaxDelay; ++i) {
        delay *= 2;
    }
    entry.until = now + std::min<Clock::duration>(delay, kMaxDelay);
    entry.last = now;
}

void AuthThrottle::succeeded(const boost::asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    entries_.erase(throttleKey(address));
}

struct AdminAuth::Tokens {
    std::vector<std::pair<Digest, Scope>> digests;
};

// No list at all means open, and check() then grants admin to every request. An empty list is
// different: it stays closed and matches nothing. replaceTokens does not change open_.
AdminAuth::AdminAuth(std::optional<std::vector<ScopedToken>> tokens) : open_(!tokens) {
    if (tokens) {
        replaceTokens(*tokens);
    }
}

void AdminAuth::replaceTokens(const std::vector<ScopedToken>& tokens) {
    // The new set is built before the lock is taken: hashing holds up no check, and if it throws,
    // the old set stays in force.
    auto next = std::make_shared<Tokens>();
    for (const auto& token : tokens) {
        next->digests.emplace_back(sha256(token.token), token.scope);
    }
    std::lock_guard lock(mutex_);
    tokens_ = std::move(next);
}

std::shared_ptr<const AdminAuth::Tokens> AdminAuth::tokens() const {
    // The copied pointer keeps the set alive, so check() can go through it without the lock while
    // replaceTokens puts another in its place.
    std::lock_guard lock(mutex_);
    return tokens_;
}

AuthDecision AdminAuth::check(const http::Request& request, const boost::asio::ip::address& peer) {
    if (open_) {
        return {Scope::admin, {}};
    }
    const auto now = AuthThrottle::Clock::now();
    const auto wait = throttle_.wait(peer, now);
    // During a wait the token is not looked at: a right one is turned away too, and the attempt
    // neither counts as a failure nor makes the wait longer.
    if (wait > AuthThrottle::Clock::duration::zero()) {
        return {std::nullopt, wait};
    }
    const std::optional<std::string> given = presentedToken(request);
    if (!given) {
        return {};
    }
    const Digest digest = sha256(*given);
    const auto current = tokens();
    // Every token is compared; the best scope of those that match wins.
    int granted = -1;
    for (const auto& [expected, scope] : current->digests) {
        const int match = CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
        const int level = static_cast<int>(scope);
        // A match gives the scope's level and anything else -1, without a branch: for level 1, 1 *
        // 2 - 1 = 1 against 0 * 2 - 1 = -1. This relies on Scope values that are not negative and
        // rise with the rights.
        granted = std::max(granted, match * (level + 1) - 1);
    }
    if (granted < 0) {
        throttle_.failed(peer, now);
        return {};
    }
    throttle_.succeeded(peer);
    return {static_cast<Scope>(granted), {}};
}

http::Answer AdminAuth::refusal() {
    http::Answer answer = http::errorAnswer(boost::beast::http::status::unauthorized,
                                            "the admin token is missing or wrong");
    // Basic first: a client that takes the first challenge it is offered
    // (many do) shows the browser's own prompt.
    answer.headers.emplace_back("WWW-Authenticate",
                                "Basic realm=\"quillfern-service\", charset=\"UTF-8\"");
    answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"quillfern-service\"");
    return answer;
}

// No challenge goes with this answer: the token was recognised, and asking for it again would
// change nothing.
http::Answer AdminAuth::forbidden() {
    return http::errorAnswer(boost::beast::http::status::forbidden,
                             "the admin token's scope does not allow this");
}

http::Answer AdminAuth::throttled(AuthThrottle::Clock::duration wait) {
    http::Answer answer = http::errorAnswer(boost::beast::http::status::too_many_requests,
                                            "too many wrong admin tokens from this address");
    // Rounded up, so that a client that obeys does not come back too early: 250 ms becomes 1 and
    // 1.2 s becomes 2.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    answer.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(seconds, 1)));
    return answer;
}

}  // namespace quillfern::service::admin
