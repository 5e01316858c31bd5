// The local tracking service standing in for the compiled endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/curl/curl_url_session.h"
#include "support/tracking_service.h"

namespace quillfern::testing {

// The compiled endpoint's host name and port ("443" when it names none).
std::pair<std::string, std::string> endpointHostAndPort();

// Options of a service whose certificate is valid for the endpoint's host.
TrackingServiceOptions endpointServiceOptions();

// Options of a session that trusts `service`'s CA and sends the endpoint's
// connections to `connectPort` on loopback (by default, the service's port).
platform::curl_impl::CurlURLSession::Options endpointSessionOptions(const TrackingService& service,
                                                                    std::uint16_t connectPort = 0);

}  // namespace quillfern::testing
