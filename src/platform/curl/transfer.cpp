#include "platform/curl/transfer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/curl/curl_url.h"
#include "platform/curl/url_error.h"
#include "platform/error.h"

namespace quillfern::platform::curl_impl {
namespace {

// Used when a request gives no usable timeout interval.
constexpr double kDefaultTimeoutInterval = 60.0;
// Whole-exchange limit: Foundation's default resource timeout.
constexpr long kResourceLimitSeconds = 7L * 24 * 60 * 60;
constexpr int kMaxRedirects = 20;

std::chrono::milliseconds idleTimeoutOf(double interval) {
    if (!(interval > 0.0)) {
        interval = kDefaultTimeoutInterval;
    }
    interval = std::min(interval, static_cast<double>(kResourceLimitSeconds));
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(interval * 1000.0)));
}

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- libcurl callbacks (C code calls them: nothing may escape) ----

size_t onBody(char* data, size_t size, size_t count, void* context) noexcept {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    if (length > kMaxBodyBytes - transfer->body.size()) {
        // Any return but `length` ends the exchange here, before more arrives.
        transfer->bodyTooLarge = true;
        return 0;
    }
    try {
        transfer->body.insert(transfer->body.end(), data, data + length);
    } catch (...) {
        return 0;
    }
    transfer->touch();
    return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) noexcept {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    transfer->touch();
    try {
        transfer->responseFields.addLine(std::string_view(data, length));
    } catch (...) {
        return 0;
    }
    return length;
}

int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t,
               curl_off_t uploaded) noexcept {
    auto* transfer = static_cast<Transfer*>(context);
    if (downloaded != transfer->downloaded || uploaded != transfer->uploaded) {
        transfer->downloaded = downloaded;
        transfer->uploaded = uploaded;
        transfer->touch();
    }
    return 0;
}

}  // namespace

void Transfer::releaseCurl() {
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    if (headerList != nullptr) {
        curl_slist_free_all(headerList);
        headerList = nullptr;
    }
}

bool Transfer::open(const CurlURLSession::Options& options, curl_slist* connectTo) {
    idleTimeout = idleTimeoutOf(request.timeoutInterval);
    touch();
    easy = curl_easy_init();
    if (easy == nullptr) {
        return false;
    }
    void* self = static_cast<void*>(this);
    const long idleMs = static_cast<long>(idleTimeout.count());
    bool ok = true;
    auto check = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    check(curl_easy_setopt(easy, CURLOPT_PRIVATE, self));
    check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
    check(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    // Redirects are followed here, hop by hop (see follow), not by libcurl:
    // CURLOPT_FOLLOWLOCATION would send a custom method (CURLOPT_CUSTOMREQUEST)
    // again on every hop, a 303 included, and every field of CURLOPT_HTTPHEADER
    // unchanged to every host, Content-Type of a body it dropped included.
    check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    check(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    if (options.caFile) {
        check(curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile->c_str()));
    }
    if (options.caDirectory) {
        check(curl_easy_setopt(easy, CURLOPT_CAPATH, options.caDirectory->c_str()));
    }
    if (connectTo != nullptr) {
        check(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo));
    }
    // The idle timeout is counted by the engine. libcurl's connect timeout,
    // 300 seconds unless set, would cut a longer idle interval short, so it
    // is set to the same length.
    check(curl_easy_setopt(easy, CURLOPT_TIMEOUT, kResourceLimitSeconds));
    check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, idleMs));
    check(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""));
    check(curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str()));
    check(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    check(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText));
    check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody));
    check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, self));
    check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader));
    check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, self));
    check(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress));
    check(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, self));
    check(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
    // A lookup still running when the task ends is left to finish on its own.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    return ok && applyHop();
}

bool Transfer::applyHop() {
    if (request.httpMethod.empty()) {
        request.httpMethod = "GET";
    }
    const std::string& method = request.httpMethod;
    if (!isToken(method)) {
        return false;
    }
    bool ok = true;
    auto check = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    check(curl_easy_setopt(easy, CURLOPT_URL, request.url.absoluteString().c_str()));
    check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr)));
    const bool sendsBody =
        method != "GET" && method != "HEAD" && (method == "POST" || request.httpBody);
    if (method == "HEAD") {
        check(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    } else if (sendsBody) {
        static const char kEmpty[] = "";
        const Data* payload = request.httpBody.get();
        check(curl_easy_setopt(easy, CURLOPT_POST, 1L));
        check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(payload ? payload->size() : 0)));
        check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                               payload && !payload->empty()
                                   ? static_cast<const void*>(payload->data())
                                   : static_cast<const void*>(kEmpty)));
    } else {
        check(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    }
    if (method != "GET" && method != "HEAD" && method != "POST") {
        check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            ok = false;
        } else {
            list = next;
        }
    };
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
        // Malformed fields are left out rather than let them split the message.
        if (!isToken(name) || !isFieldValue(value) || isSessionManagedField(name)) {
            continue;
        }
        // libcurl sends "Name;" as a field with an empty value.
        std::string line = name;
        if (value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        append(line);
    }
    // No "Expect: 100-continue" round trip before a body.
    append("Expect:");
    check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list));
    if (headerList != nullptr) {
        curl_slist_free_all(headerList);
    }
    headerList = list;
    return ok;
}

HopEnd Transfer::end(CURLcode result) {
    const std::string url = request.url.absoluteString();
    if (bodyTooLarge) {
        return {makeURLError(NSURLErrorDataLengthExceedsMaximum,
                             "The resource exceeds the maximum size.", url),
                nullptr, nullptr};
    }
    if (result != CURLE_OK) {
        return {errorFor(result, url, errorText), nullptr, nullptr};
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (isRedirectStatus(status) &&
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
        return {follow(status, location), nullptr, nullptr};
    }
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    auto response = std::make_shared<URLResponse>();
    response->url = effective != nullptr ? effective : url;
    response->statusCode = status;
    response->allHeaderFields = responseFields.take();
    // Any HTTP response has a body, maybe an empty one.
    return {nullptr, std::move(response), std::make_shared<const Data>(std::move(body))};
}

ErrorPtr Transfer::follow(long status, const std::string& location) {
    const std::string from = request.url.absoluteString();
    if (redirects >= kMaxRedirects) {
        return errorFor(CURLE_TOO_MANY_REDIRECTS, from, nullptr);
    }
    auto parts = partsOf(location);
    auto next = URL::fromString(location);
    if (!parts || !next || !equalsIgnoringCase(parts->scheme, "https")) {
        return errorFor(CURLE_UNSUPPORTED_PROTOCOL, location,
                        "a redirect to a URL that is not HTTPS was refused");
    }
    // 301 and 302 after a POST, and 303 after anything but HEAD, continue
    // as GET without a body; 307 and 308 keep the method and the body.
    if (((status == 301 || status == 302) && request.httpMethod == "POST") ||
        (status == 303 && request.httpMethod != "HEAD")) {
        request.httpMethod = "GET";
        request.httpBody = nullptr;
        removeFields(request.allHTTPHeaderFields, &isBodyField);
    }
    // Credentials stay with the origin they were given for.
    if (originOf(from) != originOf(location)) {
        removeFields(request.allHTTPHeaderFields, [](std::string_view name) {
            return equalsIgnoringCase(name, "Authorization") || equalsIgnoringCase(name, "Cookie");
        });
    }
    request.url = std::move(*next);
    ++redirects;
    body.clear();
    responseFields.clear();
    downloaded = 0;
    uploaded = 0;
    touch();
    if (!applyHop()) {
        return errorFor(CURLE_FAILED_INIT, location, "the redirect could not be followed");
    }
    return nullptr;
}

}  // namespace quillfern::platform::curl_impl
