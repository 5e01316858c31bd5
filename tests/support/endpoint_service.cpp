#include "support/endpoint_service.h"

#include "download_check/download_check_request.h"

namespace quillfern::testing {

std::pair<std::string, std::string> endpointHostAndPort() {
    const std::string scheme = "https://";
    std::string rest = download_check::endpointText().substr(scheme.size());
    std::string authority = rest.substr(0, rest.find('/'));
    auto colon = authority.find(':');
    if (colon == std::string::npos) {
        return {authority, "443"};
    }
    return {authority.substr(0, colon), authority.substr(colon + 1)};
}

TrackingServiceOptions endpointServiceOptions() {
    TrackingServiceOptions options;
    options.hostNames = {endpointHostAndPort().first};
    return options;
}

platform::curl_impl::CurlURLSession::Options endpointSessionOptions(const TrackingService& service,
                                                                    std::uint16_t connectPort) {
    platform::curl_impl::CurlURLSession::Options options;
    options.caFile = service.caFile();
    auto [host, port] = endpointHostAndPort();
    options.connectTo.push_back(host + ":" + port + ":127.0.0.1:" +
                                std::to_string(connectPort != 0 ? connectPort : service.port()));
    return options;
}

}  // namespace quillfern::testing
