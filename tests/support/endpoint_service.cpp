/*
 * Derives from the compiled endpoint URL what tests need to put a local service in its place. The
 * URL's host goes into the service's certificate options, and host and port together form the
 * session's rule that redirects connections to loopback.
 */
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

std::optional<std::uint16_t> loopbackEndpointPort() {
    const std::string prefix = "https://localhost:";
    const std::string endpoint = download_check::endpointText();
    if (!endpoint.starts_with(prefix)) {
        return std::nullopt;
    }
    // The build checks that a port given is 1-65535.
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(prefix.size())));
}

std::string loopbackSkipReason() {
    const std::string scheme = "https://";
    const std::string endpoint = download_check::endpointText();
    // Without a path, find() returns npos; the count is then still larger than the text, and
    // substr runs to its end.
    const std::string authority =
        endpoint.substr(scheme.size(), endpoint.find('/', scheme.size()) - scheme.size());
    return "the build reports to " + authority + ", not a loopback port; configure with " +
           "-DQUILLFERN_TRACKING_HOST=localhost:PORT to run it";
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
    // libcurl's connect-to form is host:port:connect-host:connect-port. Only the connection is
    // redirected; the certificate is still checked against the URL's host.
    options.connectTo.push_back(host + ":" + port + ":127.0.0.1:" +
                                std::to_string(connectPort != 0 ? connectPort : service.port()));
    return options;
}

}  // namespace quillfern::testing
