// Token checks. Both sides are hashed before the comparison so that it takes
// the same time whatever the lengths and contents.
#include "admin/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <fstream>
#include <stdexcept>

namespace quillfern::service::admin {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(const std::string& text) {
    Digest digest{};
    unsigned int size = 0;
    // EVP_Digest returns 1 on success. A failure throws instead of returning the zeroed digest,
    // because two failed hashes would compare equal and let any candidate in.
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
    // Each group of four characters decodes to three bytes, padding included, so 8 characters need
    // 6 bytes of room.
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

}  // namespace

std::string readTokenFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot read the admin token file " + path);
    }
    std::string token;
    // An empty file makes getline fail with token left empty, which the last check reports; bad()
    // covers real read errors.
    std::getline(file, token);
    if (file.bad()) {
        throw std::runtime_error("cannot read the admin token file " + path);
    }
    // This also strips the CR of a file with Windows line ends: "abc" followed by a space and a CR
    // becomes "abc". Spaces inside the token stay.
    while (!token.empty() &&
           std::string_view(" \t\r\n\v\f").find(token.back()) != std::string_view::npos) {
        token.pop_back();
    }
    if (token.empty()) {
        throw std::runtime_error("the admin token file " + path +
                                 " holds no token on its first line");
    }
    return token;
}

AdminAuth::AdminAuth(std::optional<std::string> token) : token_(std::move(token)) {}

// Needs token_ to be set; allows() returns before coming here when it is not. Both digests are 32
// bytes, so the comparison never meets differing lengths.
bool AdminAuth::matches(const std::string& candidate) const {
    const Digest given = sha256(candidate);
    const Digest expected = sha256(*token_);
    return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool AdminAuth::allows(const http::Request& request) const {
    if (!token_) {
        return true;
    }
    // A request without the header gives an empty value, which has no space in it and is refused
    // below.
    const auto field = request[boost::beast::http::field::authorization];
    const std::string_view value(field.data(), field.size());
    const auto space = value.find(' ');
    if (space == std::string_view::npos) {
        return false;
    }
    const std::string_view scheme = value.substr(0, space);
    std::string_view credentials = value.substr(space + 1);
    while (!credentials.empty() && credentials.front() == ' ') {
        credentials.remove_prefix(1);
    }
    // HTTP scheme names ignore case, so "bearer" works as well.
    if (boost::beast::iequals(scheme, "Bearer")) {
        return matches(std::string(credentials));
    }
    if (boost::beast::iequals(scheme, "Basic")) {
        const auto decoded = decodeBase64(credentials);
        if (!decoded) {
            return false;
        }
        // Splits at the first colon: "ops:a:b" gives the candidate "a:b", so a token may hold
        // colons while the ignored user name may not. Without a colon there is no password and the
        // request is refused.
        const auto colon = decoded->find(':');
        return colon != std::string::npos && matches(decoded->substr(colon + 1));
    }
    return false;
}

http::Answer AdminAuth::refusal() {
    http::Answer answer = http::errorAnswer(boost::beast::http::status::unauthorized,
                                            "the admin token is missing or wrong");
    // Basic first: a client that takes the first challenge it is offered
    // (many do) shows the browser's own prompt.
    answer.headers.emplace_back("WWW-Authenticate",
                                "Basic realm=\"quillfern-service\", charset=\"UTF-8\"");
    // A second header of the same name: Connection::send inserts headers rather than setting them,
    // so both challenges reach the client.
    answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"quillfern-service\"");
    return answer;
}

}  // namespace quillfern::service::admin
