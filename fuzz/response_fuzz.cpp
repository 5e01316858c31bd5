// The interpretation of the tracking service's answer: response body bytes,
// an HTTP status and a transport error, through the response handler with
// platform doubles and the library's own JSON reader.
//
// Input: byte 0 says what the exchange delivered (bit 0: a body, bit 1: a
// response, bit 2: a transport error), bytes 1 and 2 are the HTTP status (big
// endian, modulo 1000), the rest is the body. Shorter inputs are a body alone,
// delivered with status 200.
//
// Invariants, for every input:
// - the completion handler runs exactly once, before the handler returns,
//   with a text result that is one of the two outcome texts;
// - the launch flag is set (and the store synchronised before the handler
//   runs) if and only if the outcome is the success text, and only when a body
//   arrived that a separate JSON reading accepts with a status that does not
//   say "not now" (429, 5xx); every such body is accepted;
// - a failure carries an error: the session's own object when no body
//   arrived, a 3840 NSCocoaErrorDomain error with a debug description when the
//   reader refused the body; a success carries none.
#include <quillfern/DownloadTracker.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "download_check/response_handler.h"
#include "fuzz_check.h"
#include "json_oracle.h"
#include "platform/error.h"
#include "platform/nlohmann/json_serialization.h"
#include "support/doubles.h"
#include "tracker/completion.h"
#include "tracker/tracker_access.h"

namespace {

using namespace quillfern;

constexpr const char* kLaunchKey = "org.example.fuzzAppLaunched";

testing::FakePlatform& fakePlatform() {
    static auto* platform = [] {
        auto* made = new testing::FakePlatform;  // lives until the process ends
        made->bundle->identifier = "org.example.fuzz";
        return made;
    }();
    return *platform;
}

bool flagIsSet() {
    return fakePlatform().defaults->get(kLaunchKey).value_or(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing::FakePlatform& platform = fakePlatform();
    platform.defaults->set(kLaunchKey, std::nullopt);

    unsigned delivered = 0b011;
    long status = 200;
    std::span<const std::uint8_t> body(data, size);
    if (size >= 3) {
        delivered = data[0];
        status = ((static_cast<long>(data[1]) << 8) | data[2]) % 1000;
        body = body.subspan(3);
    }
    platform::DataPtr bodyData;
    if (delivered & 0b001) {
        bodyData = std::make_shared<const platform::Data>(body.begin(), body.end());
    }
    platform::URLResponsePtr response;
    if (delivered & 0b010) {
        auto made = std::make_shared<platform::URLResponse>();
        made->url = "https://localhost/api/api/download-check";
        made->statusCode = status;
        response = std::move(made);
    }
    ErrorPtr sessionError;
    if (delivered & 0b100) {
        sessionError = platform::makeURLError(platform::NSURLErrorNetworkConnectionLost,
                                              "The network connection was lost.",
                                              "https://localhost/api/api/download-check");
    }

    int calls = 0;
    std::optional<std::string> result;
    ErrorPtr received;
    bool flagBeforeHandler = false;
    const int synchronizedBefore = platform.defaults->synchronizeCalls();
    int synchronizedAtHandler = 0;
    download_check::ResponseHandler handler(
        detail::TrackerAccess::retain(DownloadTracker::sharedManager()),
        [&](std::any value, ErrorPtr error) {
            ++calls;
            result = testing::textOf(value);
            received = std::move(error);
            flagBeforeHandler = flagIsSet();
            synchronizedAtHandler = platform.defaults->synchronizeCalls();
        });
    handler(bodyData, response, sessionError);

    FUZZ_CHECK(calls == 1);
    FUZZ_CHECK(result.has_value());
    const bool success = *result == tracker::kSuccessMessage;
    FUZZ_CHECK(success || *result == tracker::kFailureMessage);
    FUZZ_CHECK(flagIsSet() == success);
    FUZZ_CHECK(flagBeforeHandler == success);
    FUZZ_CHECK((synchronizedAtHandler > synchronizedBefore) == success);

    const bool notNow = response && download_check::isServiceUnavailableStatus(status);
    const bool acceptable =
        bodyData && fuzz::JsonOracle(body, platform::nlohmann_impl::kMaximumJSONNestingDepth)
                        .read()
                        .has_value();
    FUZZ_CHECK(success == (acceptable && !notNow));

    if (success) {
        FUZZ_CHECK(received == nullptr);
    } else if (!bodyData) {
        FUZZ_CHECK(received == sessionError);
    } else {
        FUZZ_CHECK(received != nullptr);
        if (!notNow) {
            FUZZ_CHECK(received->domain() == platform::NSCocoaErrorDomain);
            FUZZ_CHECK(received->code() == platform::NSPropertyListReadCorruptError);
            const auto& info = received->userInfo();
            auto debug = info.find(std::string(platform::NSDebugDescriptionKey));
            FUZZ_CHECK(debug != info.end() && std::any_cast<std::string>(&debug->second) &&
                       !std::any_cast<std::string>(debug->second).empty());
        }
    }
    return 0;
}
