// The URL-loading error a libcurl result stands for.
#pragma once

#include <curl/curl.h>

#include <string>

#include <quillfern/Error.h>

namespace quillfern::platform::curl_impl {

// The NSURLErrorDomain error, with its description and the failing URL `url`,
// for the libcurl result `result`. Results without a URL-loading counterpart
// are NSURLErrorUnknown, described with `detail` (libcurl's error buffer, or
// a text of the session's) or else libcurl's own text for the result.
ErrorPtr errorFor(CURLcode result, const std::string& url, const char* detail);

}  // namespace quillfern::platform::curl_impl
