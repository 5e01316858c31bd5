#include "download_check/download_check_request.h"

#include <memory>
#include <utility>

#include "download_check/response_handler.h"
#include "platform/services.h"
#include "tracker/tracker_access.h"

#ifndef QUILLFERN_TRACKING_HOST
#error "QUILLFERN_TRACKING_HOST must be defined by the build"
#endif

namespace quillfern {
namespace download_check {

std::string endpointText() {
    return std::string("https://") + QUILLFERN_TRACKING_HOST + kEndpointPath;
}

std::optional<platform::URLRequest> makeDownloadCheckRequest(const DownloadReport& report,
                                                             const std::string& endpoint) {
    std::optional<platform::URL> url = platform::URL::fromString(endpoint);
    if (!url) {
        return std::nullopt;
    }
    platform::URLRequest request(std::move(*url), platform::CachePolicy::UseProtocolCachePolicy,
                                 kTimeoutInterval);
    request.httpMethod = "POST";
    // The form type on a JSON body is the value the tracking service is sent:
    // it stays byte for byte as it is, however odd it looks (not
    // application/json).
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");

    ErrorPtr encodingError;
    platform::DataPtr body =
        platform::jsonSerialization()->dataWithJSONObject(report, 0, encodingError);
    if (!body) {
        return std::nullopt;  // the encoding error is discarded
    }
    request.httpBody = std::move(body);
    // Set again once the body is in place, as the original request's steps
    // do: a request type whose body setter reset the interval would still
    // carry 60 seconds. Here the second setting changes nothing.
    request.timeoutInterval = kTimeoutInterval;
    return request;
}

void startDownloadCheck(DownloadTracker& tracker, CompletionHandler completionHandler,
                        const std::string& endpoint) {
    DownloadReport report = getDownloadReport();
    std::optional<platform::URLRequest> request = makeDownloadCheckRequest(report, endpoint);
    if (!request) {
        return;
    }
    std::shared_ptr<platform::URLSession> session = platform::sharedSession();
    auto handler = std::make_shared<const ResponseHandler>(detail::TrackerAccess::retain(tracker),
                                                           std::move(completionHandler));
    std::shared_ptr<platform::URLSessionDataTask> task = session->dataTask(
        std::move(*request),
        [handler = std::move(handler)](const platform::DataPtr& body,
                                       const platform::URLResponsePtr& response, ErrorPtr error) {
            (*handler)(body, response, std::move(error));
        });
    task->resume();
}

}  // namespace download_check

void DownloadTracker::updateDownloadOnServer(CompletionHandler completionHandler) {
    download_check::startDownloadCheck(*this, std::move(completionHandler),
                                       download_check::endpointText());
}

}  // namespace quillfern
