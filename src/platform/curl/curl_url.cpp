// URL parsing with libcurl's URL parser, which the session itself uses.
#include <curl/curl.h>

#include <memory>

#include "platform/url_session.h"

namespace quillfern::platform {

std::optional<URL> URL::fromString(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) {
        return std::nullopt;
    }
    // No guessed scheme, no default scheme: the text must be a full URL.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr ||
        *host == '\0') {
        curl_free(host);
        return std::nullopt;
    }
    curl_free(host);
    return URL(text);
}

}  // namespace quillfern::platform
