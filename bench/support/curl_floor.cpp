/*
 * Sets up a libcurl easy handle for one HTTPS form POST and gathers the answer's body in memory.
 * The caller builds the header list, hands it over with the body and a sink, and then runs the
 * transfer itself. The handle keeps pointers to all three, so they must stay alive until the
 * transfer ends.
 */
#include "support/curl_floor.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/bench_support.h"

namespace quillfern::bench {
namespace {

// A return value other than the number of bytes offered makes libcurl abort the transfer. A body
// may arrive in several pieces, so each is appended.
size_t collectBody(char* data, size_t size, size_t count, void* context) {
    auto* sink = static_cast<CurlSink*>(context);
    sink->body.append(data, size * count);
    return size * count;
}

size_t ignoreHeader(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

curl_slist* downloadCheckHeaders() {
    return curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
}

void configureDownloadCheck(CURL* easy, const std::string& url, const std::string& body,
                            curl_slist* headers, CurlSink* sink) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // An unset or empty variable leaves libcurl's default trust store in place.
    if (auto caFile = env("SSL_CERT_FILE")) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets a body with NUL bytes go out whole; libcurl would otherwise measure
    // it with strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(sink));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &ignoreHeader);
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quillfern::bench
