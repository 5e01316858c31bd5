// POST /api/api/download-check: parse, wait for the durable commit, answer.
#include "report/report_route.h"

#include <variant>

#include "health.h"
#include "report/report_parser.h"

namespace quillfern::service::report {

namespace {

using boost::beast::http::status;
using boost::beast::http::verb;

boost::asio::awaitable<http::Answer> takeReport(const PublicRoutes& routes,
                                                const http::Request& request) {
    auto parsed = parseReport(request.body(), routes.keepDeviceNames);
    if (auto* error = std::get_if<ParseError>(&parsed)) {
        co_return http::errorAnswer(status::bad_request, error->message);
    }
    Report& report = std::get<Report>(parsed);
    auto commit =
        http::awaitResult<ingest::Outcome>([&](std::function<void(ingest::Outcome)> done) {
            routes.ingest.submit(std::move(report), std::move(done));
        });
    const ingest::Outcome outcome = co_await std::move(commit);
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
        case status::too_many_requests:
            return "rate_limit";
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
    return [&routes](const http::Request& request) -> boost::asio::awaitable<http::Answer> {
        const std::string_view path = http::targetPath(http::targetOf(request));
        if (path == kReportPath) {
            if (request.method() != verb::post) {
                co_return http::methodNotAllowed("POST");
            }
            http::Answer answer = co_await takeReport(routes, request);
            count(routes.metrics, answer.status);
            co_return answer;
        }
        if (path == "/healthz") {
            if (request.method() != verb::get) {
                co_return http::methodNotAllowed("GET");
            }
            co_return co_await healthAnswer(routes.store, routes.pool);
        }
        co_return http::errorAnswer(status::not_found, "not found");
    };
}

}  // namespace quillfern::service::report
