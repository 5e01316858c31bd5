// Interprets the tracking service's answer and tells the host.
#pragma once

#include <memory>

#include <quillfern/DownloadTracker.h>

#include "platform/url_session.h"

namespace quillfern::download_check {

// One per request. Holds the tracker and the host's completion handler until
// the session releases the data-task callback that owns it.
class ResponseHandler {
  public:
    ResponseHandler(std::shared_ptr<DownloadTracker> tracker, CompletionHandler completionHandler);

    // Runs once, on the session's thread; calls the completion handler once.
    void operator()(const platform::DataPtr& body, const platform::URLResponsePtr& response,
                    ErrorPtr error) const;

  private:
    std::shared_ptr<DownloadTracker> tracker_;
    CompletionHandler completionHandler_;
};

// True for an HTTP status that says the service could not take the report now
// (429 and 500-599): such an answer is never counted as tracked.
bool isServiceUnavailableStatus(long statusCode);

}  // namespace quillfern::download_check
