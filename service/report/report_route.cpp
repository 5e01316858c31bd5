// POST /api/api/download-check: check the limits of the report's source,
// parse, wait for the durable commit, answer.
#include "report/report_route.h"

#include <optional>
#include <string>
#include <variant>

#include "log.h"
#include "report/report_parser.h"

namespace quillfern::service::report {

namespace {

using boost::beast::http::status;
using boost::beast::http::verb;

// 429 with Retry-After.
http::Answer tooManyAnswer(std::chrono::seconds wait, std::string_view message) {
    http::Answer answer = http::errorAnswer(status::too_many_requests, message);
    answer.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return answer;
}

// The X-Forwarded-For fields, joined with ", " in the order received.
std::string forwardedFor(const http::Request& request) {
    std::string joined;
    const auto [first, last] = request.equal_range("X-Forwarded-For");
    for (auto entry = first; entry != last; ++entry) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined.append(entry->value().data(), entry->value().size());
    }
    return joined;
}

// The address the limits count `request` under.
boost::asio::ip::address sourceOf(limits::SourceLimits& limits, const http::Request& request,
                                  const http::Peer& peer) {
    const std::string forwarded = forwardedFor(request);
    if (limits.trustedProxies.empty()) {
        if (limits.proxyHint.notice(peer.address, forwarded)) {
            logEvent(LogLevel::Warning, "proxy_suspected",
                     {{"message",
                       "one peer sends many different X-Forwarded-For values: a proxy seems to be "
                       "in front, and every client behind it is limited as one (see "
                       "--trust-proxy)"}});
        }
        return limits::plainAddress(peer.address);
    }
    return limits::clientAddress(peer.address, forwarded, limits.trustedProxies);
}

// A 429, whose reason the status alone does not tell (the answer itself
// is counted by the caller).
void countLimit(metrics::Metrics* metrics, std::string_view reason) {
    if (metrics != nullptr) {
        metrics->refused(reason);
    }
}

// What the library sends when it cannot make an id: never a known device,
// so each such report takes from the new-device budget.
constexpr std::string_view kUnidentifiedDevice = "Default Device ID";

boost::asio::awaitable<http::Answer> takeReport(const PublicRoutes& routes,
                                                const http::Request& request,
                                                const http::Peer& peer) {
    limits::SourceLimits* limits = routes.limits;
    std::optional<boost::asio::ip::address> source;
    if (limits != nullptr) {
        source = sourceOf(*limits, request, peer);
        if (const auto wait = limits->limiter.takeReport(*source)) {
            // Counted for its app when the body names one.
            const auto refused = parseReport(request.body(), false);
            if (const auto* report = std::get_if<Report>(&refused)) {
                limits->refusals.count(report->bundleId, limits::kRateLimitReason);
            }
            countLimit(routes.metrics, limits::kRateLimitReason);
            co_return tooManyAnswer(*wait, "too many reports from this address");
        }
    }
    auto parsed = parseReport(request.body(), routes.keepDeviceNames);
    if (auto* error = std::get_if<ParseError>(&parsed)) {
        co_return http::errorAnswer(status::bad_request, error->message);
    }
    Report& report = std::get<Report>(parsed);
    // A new device takes one from its network's budget before the commit
    // and gives it back when it was known after all, so that no more new
    // devices are stored than the budget holds, however many are in flight.
    bool reserved = false;
    if (source && limits->limiter.limitsNewDevices()) {
        if (const auto wait = limits->limiter.reserveNewDevice(*source, report.bundleId)) {
            if (report.deviceId == kUnidentifiedDevice) {
                limits->refusals.count(report.bundleId, limits::kNewDeviceLimitReason);
                countLimit(routes.metrics, limits::kNewDeviceLimitReason);
                co_return tooManyAnswer(*wait,
                                        "too many new devices of this app from this network");
            }
            // Spent: only devices the store knows still pass.
            Store& store = routes.store;
            auto lookup = routes.pool.run<std::optional<bool>>(
                [&store, bundleId = report.bundleId,
                 deviceId = report.deviceId]() -> std::optional<bool> {
                    try {
                        return store.knowsDevice(bundleId, deviceId);
                    } catch (const std::exception&) {
                        return std::nullopt;
                    }
                });
            const std::optional<bool> known = co_await std::move(lookup);
            if (!known) {
                co_return http::unavailableAnswer("the report cannot be stored now");
            }
            if (!*known) {
                limits->refusals.count(report.bundleId, limits::kNewDeviceLimitReason);
                countLimit(routes.metrics, limits::kNewDeviceLimitReason);
                co_return tooManyAnswer(*wait,
                                        "too many new devices of this app from this network");
            }
        } else {
            reserved = true;
        }
    }
    const std::string bundleId = reserved ? report.bundleId : std::string();
    const bool unidentified = report.deviceId == kUnidentifiedDevice;
    auto commit =
        http::awaitResult<ingest::Outcome>([&](std::function<void(ingest::Outcome)> done) {
            routes.ingest.submit(std::move(report), std::move(done));
        });
    const ingest::Outcome outcome = co_await std::move(commit);
    if (reserved && (!outcome.stored || (!outcome.first && !unidentified))) {
        limits->limiter.returnNewDevice(*source, bundleId);
    }
    if (!outcome.stored) {
        co_return http::unavailableAnswer("the report cannot be stored now");
    }
    co_return http::jsonAnswer(status::ok, outcome.first ? R"({"status":"tracked","first":true})"
                                                         : R"({"status":"tracked","first":false})");
}

// The refusal reason a report's answer counts under, or nothing.
const char* refusalReason(status answered) {
    switch (answered) {
        case status::bad_request:
            return "invalid_report";
        case status::service_unavailable:
            return "store_unavailable";
        default:
            return nullptr;
    }
}

void count(metrics::Metrics* metrics, status answered) {
    if (metrics == nullptr) {
        return;
    }
    metrics->reportAnswered(static_cast<unsigned>(answered));
    if (const char* reason = refusalReason(answered)) {
        metrics->refused(reason);
    }
}

}  // namespace

http::Handler publicHandler(const PublicRoutes& routes) {
    return [&routes](const http::Request& request,
                     const http::Peer& peer) -> boost::asio::awaitable<http::Answer> {
        const std::string_view path = http::targetPath(http::targetOf(request));
        if (path == kReportPath) {
            if (request.method() != verb::post) {
                co_return http::methodNotAllowed("POST");
            }
            http::Answer answer = co_await takeReport(routes, request, peer);
            count(routes.metrics, answer.status);
            co_return answer;
        }
        if (path == "/healthz") {
            if (request.method() != verb::get) {
                co_return http::methodNotAllowed("GET");
            }
            co_return co_await routes.health.answer();
        }
        co_return http::errorAnswer(status::not_found, "not found");
    };
}

}  // namespace quillfern::service::report
