// The download-check request: the report as a JSON POST to the endpoint.
#pragma once

#include <optional>
#include <string>

#include <quillfern/DownloadTracker.h>

#include "download_check/download_report.h"
#include "platform/url_session.h"

namespace quillfern::download_check {

inline constexpr const char* kEndpointPath = "/api/api/download-check";
inline constexpr double kTimeoutInterval = 60.0;

// "https://" + the configured tracking host + the endpoint path.
std::string endpointText();

// The request for `report` to `endpoint`; nothing when the endpoint does not
// parse as a URL or the report cannot be encoded.
std::optional<platform::URLRequest> makeDownloadCheckRequest(const DownloadReport& report,
                                                             const std::string& endpoint);

// Gathers the report, builds the request and starts its data task with a
// response handler holding `tracker` and `completionHandler`. Returns before
// the answer arrives. When no request can be made it returns without calling
// the handler.
void startDownloadCheck(DownloadTracker& tracker, CompletionHandler completionHandler,
                        const std::string& endpoint);

}  // namespace quillfern::download_check
