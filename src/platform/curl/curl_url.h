// The parts of a URL, read with libcurl's URL parser (the one the session's
// transfers use), for the per-host slots, redirects and error texts.
#pragma once

#include <optional>
#include <string>

namespace quillfern::platform::curl_impl {

struct URLParts {
    std::string scheme;
    std::string host;  // in lower case
    std::string port;  // the scheme's default when the URL gives none
};

// The parts of an absolute URL; nothing when `text` does not parse.
std::optional<URLParts> partsOf(const std::string& text);

// The host a connection limit applies to: scheme, host name and port
// ("https://example.org:443"); `url` itself when it does not parse.
std::string originOf(const std::string& url);

// The host name of `url`; `url` itself when it does not parse.
std::string hostOf(const std::string& url);

}  // namespace quillfern::platform::curl_impl
