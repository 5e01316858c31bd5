// One transfer: a resumed task's exchange on one libcurl easy handle, from
// resume() to its completion, with its callbacks, and its redirects followed
// hop by hop.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>

#include <quillfern/Error.h>

#include "platform/curl/curl_url_session.h"
#include "platform/curl/header_fields.h"
#include "platform/url_session.h"

namespace quillfern::platform::curl_impl {

using Clock = std::chrono::steady_clock;

// The most body bytes one exchange may bring, counted after content decoding,
// so that neither a huge answer nor a small compressed one that inflates
// without end can fill the host's memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} * 1024 * 1024;

// How an exchange that libcurl reports done ends.
struct HopEnd {
    // Set when the task failed.
    ErrorPtr error;
    // Set, with `body`, when the task has its answer.
    URLResponsePtr response;
    DataPtr body;
    // With neither, the transfer follows a redirect: its next hop is set on
    // its easy handle, which is to be added to the multi handle again.
};

struct Transfer {
    Transfer(URLRequest request, DataTaskCompletion completion)
        : request(std::move(request)), completion(std::move(completion)) {}
    ~Transfer() { releaseCurl(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Makes the easy handle, with the settings every hop shares and those of
    // the first hop, and starts the idle clock; false when libcurl refuses
    // any of them.
    bool open(const CurlURLSession::Options& options, curl_slist* connectTo);
    // What the exchange of the current hop came to, `result` being libcurl's.
    HopEnd end(CURLcode result);
    void releaseCurl();
    void touch() { lastActivity = Clock::now(); }

    // The request of the current hop (redirects change it).
    URLRequest request;
    DataTaskCompletion completion;
    // The host whose slot the task holds (see Engine).
    std::string origin;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    Data body;
    // Set when the body outgrew kMaxBodyBytes and the exchange was cut off.
    bool bodyTooLarge = false;
    ResponseFieldCollector responseFields;
    int redirects = 0;
    std::chrono::milliseconds idleTimeout{0};
    Clock::time_point lastActivity;
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
    char errorText[CURL_ERROR_SIZE] = {};

  private:
    // Settings of the current hop: URL, method, body and header fields.
    bool applyHop();
    // Sets up the next hop of a redirect to `location`; the error when it
    // must not or cannot be followed.
    ErrorPtr follow(long status, const std::string& location);
};

}  // namespace quillfern::platform::curl_impl
