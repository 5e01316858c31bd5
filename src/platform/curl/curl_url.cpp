// URL parsing with libcurl's URL parser, which the session itself uses.
#include "platform/curl/curl_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/url_session.h"

namespace quillfern::platform::curl_impl {

std::optional<URLParts> partsOf(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    // With no flags set, libcurl rejects a text without a scheme instead of guessing one, so
    // "example.org/a" gives nothing.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // libcurl allocates each part it returns; it is copied and then freed with curl_free, which
    // accepts null, on both paths.
    auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), part, &value, flags) != CURLUE_OK || value == nullptr) {
            curl_free(value);
            return std::nullopt;
        }
        std::string result(value);
        curl_free(value);
        return result;
    };
    auto scheme = get(CURLUPART_SCHEME, 0);
    auto host = get(CURLUPART_HOST, 0);
    if (!scheme || !host) {
        return std::nullopt;
    }
    URLParts parts{*scheme, *host, get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
    // Host names ignore case, so lower case gives "Example.org" and "example.org" one origin. The
    // lambda takes unsigned char because tolower is undefined for negative values.
    std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return parts;
}

std::string originOf(const std::string& url) {
    auto parts = partsOf(url);
    if (!parts) {
        // An unparsable text serves as its own key, so callers need no error path.
        return url;
    }
    return parts->scheme + "://" + parts->host + ":" + parts->port;
}

std::string hostOf(const std::string& url) {
    auto parts = partsOf(url);
    return parts ? parts->host : url;
}

}  // namespace quillfern::platform::curl_impl

namespace quillfern::platform {

std::optional<URL> URL::fromString(const std::string& text) {
    // No guessed scheme, no default scheme: the text must be a full URL, and
    // it must name a host.
    std::optional<curl_impl::URLParts> parts = curl_impl::partsOf(text);
    if (!parts || parts->host.empty()) {
        return std::nullopt;
    }
    return URL(text);
}

}  // namespace quillfern::platform
