// The local tracking service standing in for the compiled endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/curl/curl_url_session.h"
#include "support/tracking_service.h"

namespace quillfern::testing {

// The compiled endpoint's host name and port ("443" when it names none).
std::pair<std::string, std::string> endpointHostAndPort();

// The port of a build that reports to https://localhost:PORT (./run test
// configures one), where the end-to-end tests run the service; none for any
// other endpoint.
std::optional<std::uint16_t> loopbackEndpointPort();

// Why a test that needs loopbackEndpointPort() is skipped in this build.
std::string loopbackSkipReason();

// Options of a service whose certificate is valid for the endpoint's host.
TrackingServiceOptions endpointServiceOptions();

// Options of a session that trusts `service`'s CA and sends the endpoint's
// connections to `connectPort` on loopback (by default, the service's port).
platform::curl_impl::CurlURLSession::Options endpointSessionOptions(const TrackingService& service,
                                                                    std::uint16_t connectPort = 0);

}  // namespace quillfern::testing
