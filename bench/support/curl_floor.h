// The download-check POST made straight with libcurl: the floor the library's
// URL session is measured against. The options are the ones the session sets
// that bear on the cost of an exchange (TLS 1.2 or later with peer and host
// checks, the trust file of SSL_CERT_FILE, no signals, the body kept in
// memory); nothing the library adds on top.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <string>

namespace quillfern::bench {

// The body one exchange received, and its status.
struct CurlSink {
    std::string body;
    long status = 0;
};

// Header list of the request; free with curl_slist_free_all.
curl_slist* downloadCheckHeaders();

// Sets up `easy` to POST `body` (which must outlive the transfer) to `url`,
// collecting the answer into `sink`.
void configureDownloadCheck(CURL* easy, const std::string& url, const std::string& body,
                            curl_slist* headers, CurlSink* sink);

// Reads a whole file into a text; exits with a message when it cannot.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace quillfern::bench
