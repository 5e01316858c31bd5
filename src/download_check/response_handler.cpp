/*
 * Turns the outcome of one data task into one answer for the host's handler. The checks run in
 * order: a missing body, a status that means the service is unavailable, then whether the body
 * parses as JSON. The launch flag is set only for a body that parses; the other outcomes carry the
 * failure text, with an error where there is one.
 */
#include "download_check/response_handler.h"

#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/services.h"
#include "tracker/completion.h"
#include "tracker/launch_flag.h"

namespace quillfern::download_check {

// 429, 500 and 599 give true; 404 and 600 give false, so a 404 with a JSON body goes on to the
// parse step.
bool isServiceUnavailableStatus(long statusCode) {
    return statusCode == 429 || (statusCode >= 500 && statusCode <= 599);
}

ResponseHandler::ResponseHandler(std::shared_ptr<DownloadTracker> tracker,
                                 CompletionHandler completionHandler)
    : tracker_(std::move(tracker)), completionHandler_(std::move(completionHandler)) {}

void ResponseHandler::operator()(const platform::DataPtr& body,
                                 const platform::URLResponsePtr& response, ErrorPtr error) const {
    using tracker::complete;
    const std::string failure = tracker::kFailureMessage;
    try {
        if (!body) {
            complete(completionHandler_, failure, std::move(error));
            return;
        }
        // A JSON answer with a status that says "not now" would set the flag
        // and lose the download for good; it is a failure instead.
        if (response && isServiceUnavailableStatus(response->statusCode)) {
            complete(completionHandler_, failure,
                     platform::makeURLError(platform::NSURLErrorBadServerResponse,
                                            "The tracking service answered with HTTP status " +
                                                std::to_string(response->statusCode) +
                                                " and could not take the report.",
                                            response->url));
            return;
        }
        ErrorPtr readerError;
        // Only whether the body parses counts; the parsed value itself is dropped.
        if (platform::jsonSerialization()->JSONObjectWithData(*body, 0, readerError)) {
            // The flag is set before the host is told: if setting it throws, no answer has gone
            // out yet and the catch block gives the only one.
            tracker::setAppLaunched(*tracker_);
            complete(completionHandler_, std::string(tracker::kSuccessMessage), nullptr);
            return;
        }
        // When the reader fails without giving a reason, a Cocoa read error is made here, so the
        // host still gets an error object.
        if (!readerError) {
            Error::UserInfo info;
            info.emplace(
                std::string(platform::NSDebugDescriptionKey),
                std::string(
                    "The data couldn\u2019t be read because it isn\u2019t in the correct format."));
            readerError = std::make_shared<const Error>(std::string(platform::NSCocoaErrorDomain),
                                                        platform::NSPropertyListReadCorruptError,
                                                        std::move(info));
        }
        complete(completionHandler_, failure, std::move(readerError));
    } catch (...) {
        // Only the library's own work can throw here (the handler's exceptions
        // are caught by complete); the attempt still gets its one answer.
        complete(completionHandler_, failure, nullptr);
    }
}

}  // namespace quillfern::download_check
