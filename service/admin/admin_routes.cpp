// Admin requests: check the token, then route.
#include "admin/admin_routes.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "dashboard_assets.h"
#include "log.h"
#include "report/report_parser.h"
#include "stats/csv.h"
#include "stats/stats_json.h"
#include "stats/stats_query.h"

namespace quillfern::service::admin {

namespace {

using boost::beast::http::status;
using boost::beast::http::verb;

// The dashboard's files: every GET of a path that is not an API route ends
// here. They are built into the program; anything else is 404.
http::Answer dashboardAsset(std::string_view path) {
    const DashboardAsset* asset = findDashboardAsset(path);
    if (asset == nullptr) {
        return http::errorAnswer(status::not_found, "not found");
    }
    http::Answer answer;
    answer.contentType = std::string(asset->contentType);
    answer.body = std::string(asset->body);
    // A new program may bring new files: the browser asks again every time.
    answer.headers.emplace_back("Cache-Control", "no-cache");
    return answer;
}

// The query is parsed in the calling coroutine, so a bad one takes no pool thread. The store's
// read and the building of the JSON run as one job in the pool while the coroutine waits.
boost::asio::awaitable<http::Answer> statsAnswer(const AdminRoutes& routes,
                                                 std::string_view query) {
    auto parsed = stats::parseStatsQuery(query);
    if (auto* error = std::get_if<stats::QueryError>(&parsed)) {
        co_return http::errorAnswer(status::bad_request, error->message);
    }
    const StatsQuery statsQuery = std::get<StatsQuery>(parsed);
    // The job gets the query and the endpoint by value, so it does not depend on this frame; the
    // store and the metrics are only referred to and must outlive it.
    Store& store = routes.store;
    const std::string endpoint = routes.endpoint;
    metrics::Metrics* const metrics = routes.metrics;
    auto read = routes.pool.run<http::Answer>([&store, statsQuery, endpoint, metrics] {
        const auto start = std::chrono::steady_clock::now();
        try {
            http::Answer answer =
                http::jsonAnswer(status::ok, stats::statsJson(store.stats(statsQuery), endpoint));
            if (metrics != nullptr) {
                metrics->statsAnswered(metrics::secondsSince(start));
            }
            return answer;
        } catch (const StoreOutage&) {
            // The store logs its outages itself, once and then a count a second.
            if (metrics != nullptr) {
                metrics->storeError("stats");
            }
            return http::unavailableAnswer("the store cannot answer now");
        } catch (const StoreUnavailable& e) {
            // Anything else thrown is the pool's: a 500, logged.
            if (metrics != nullptr) {
                metrics->storeError("stats");
            }
            logProblem(std::string("the stats could not be read: ") + e.what());
            return http::unavailableAnswer("the store cannot answer now");
        }
    });
    co_return co_await std::move(read);
}

// Only the query is handled here, so a bad one is still a plain 400. The rows are read later, when
// `produce` is called, and are written one by one.
http::Answer exportAnswer(const AdminRoutes& routes, std::string_view query) {
    auto parsed = stats::parseExportQuery(query);
    if (auto* error = std::get_if<stats::QueryError>(&parsed)) {
        return http::errorAnswer(status::bad_request, error->message);
    }
    const std::optional<std::string> bundleId = std::get<0>(parsed);
    http::Answer answer;
    answer.contentType = "text/csv; charset=utf-8; header=present";
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"installs.csv\"");
    Store& store = routes.store;
    metrics::Metrics* const metrics = routes.metrics;
    // The function outlives this call, so it copies the filter and the metrics pointer. The store
    // is held by reference and must live until the last export has been produced.
    answer.produce = [&store, bundleId, metrics](http::ChunkSink& sink) {
        const auto start = std::chrono::steady_clock::now();
        // Nothing reaches the client before the first rows are read, so that
        // a store that cannot answer still gets a 503.
        bool open = sink.write(stats::csvHeader());
        try {
            // `open` keeps the result of the last write. Once one fails, the `&&` skips further
            // writes and the callback returns false to end the walk; a failed header write has
            // that effect at the first row.
            store.forEachInstall(bundleId, [&](const InstallRow& row) {
                open = open && sink.write(stats::csvRow(row));
                return open;
            });
        } catch (const std::exception&) {
            if (metrics != nullptr) {
                metrics->storeError("export");
            }
            // The failure is counted and then passed on, because this function cannot tell whether
            // anything has gone out yet, and so whether an error answer is still possible.
            throw;
        }
        if (metrics != nullptr) {
            metrics->exportAnswered(metrics::secondsSince(start));
        }
    };
    return answer;
}

// The final slash is part of the prefix: what follows it is the device id, and a plain
// /api/devices does not match.
constexpr std::string_view kDevicesPath = "/api/devices/";

// %XX escapes of a path segment decoded; nothing for a broken one.
std::optional<std::string> decodeSegment(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        // An escape needs two more characters, and from_chars must consume both: "%2D" gives "-",
        // "%2" fails the length test, and "%4G" stops after the 4 and is refused. The length test
        // comes first to keep the range inside the text.
        if (i + 2 >= text.size() ||
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr !=
                text.data() + i + 3) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

// DELETE /api/devices/ID[?bundleId=]: the device's rows go, and it leaves
// the installs it was counted in. Only with a token: without one anyone on
// the machine could erase.
boost::asio::awaitable<http::Answer> eraseAnswer(const AdminRoutes& routes,
                                                 std::string_view target) {
    // The scope check in adminHandler does not cover this case: without tokens, AdminAuth::check
    // grants every request the admin scope.
    if (!routes.auth.hasToken()) {
        co_return http::errorAnswer(status::forbidden,
                                    "erasure needs --admin-token-file: without it the admin "
                                    "listener asks no one who they are");
    }
    // The caller has checked that the path starts with kDevicesPath, so substr stays in range.
    // Decoding comes before the format check, so that "Default%20Device%20ID" is seen as the name
    // with blanks.
    std::optional<std::string> deviceId =
        decodeSegment(http::targetPath(target).substr(kDevicesPath.size()));
    if (!deviceId || !report::normaliseDeviceId(*deviceId)) {
        co_return http::errorAnswer(status::bad_request,
                                    "the path does not end in a device id (8-4-4-4-12 "
                                    "hexadecimal digits, or \"Default Device ID\")");
    }
    auto parsed = stats::parseExportQuery(http::targetQuery(target));
    if (auto* error = std::get_if<stats::QueryError>(&parsed)) {
        co_return http::errorAnswer(status::bad_request, error->message);
    }
    const std::optional<std::string> bundleId = std::get<0>(parsed);
    Store& store = routes.store;
    auto erase = routes.pool.run<http::Answer>([&store, id = *deviceId, bundleId] {
        // Unlike in statsAnswer, every std::exception is answered and logged here instead of being
        // left to the pool.
        try {
            const std::int64_t removed = store.eraseDevice(id, bundleId);
            // The id is not logged: the log would keep what was erased.
            logEvent(LogLevel::Info, "device_erased",
                     {{"rows", std::to_string(removed)}, {"apps", bundleId ? "one" : "every"}});
            return http::jsonAnswer(status::ok, "{\"removed\":" + std::to_string(removed) + "}");
        } catch (const std::exception& e) {
            logEvent(LogLevel::Error, "erasure_failed", {{"message", e.what()}});
            return http::unavailableAnswer("the store cannot answer now");
        }
    });
    co_return co_await std::move(erase);
}

http::Answer metricsAnswer(const AdminRoutes& routes) {
    if (routes.metrics == nullptr) {
        return http::errorAnswer(status::not_found, "not found");
    }
    http::Answer answer;
    answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = routes.metrics->render();
    return answer;
}

}  // namespace

http::HeaderList adminHeaders() {
    // base-uri, frame-ancestors and form-action do not fall back to default-src, so each has to be
    // named. Images may also come from data: URLs.
    return {{"X-Content-Type-Options", "nosniff"},
            {"Content-Security-Policy",
             "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
             "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
             "form-action 'self'"},
            {"Cache-Control", "no-store"}};
}

http::Handler adminHandler(const AdminRoutes& routes) {
    // The lambda is a coroutine, so its capture lives in the handler object and not in the
    // coroutine's frame: the handler, the request and the peer must exist until the answer has
    // been awaited.
    return [&routes](const http::Request& request,
                     const http::Peer& peer) -> boost::asio::awaitable<http::Answer> {
        const AuthDecision decision = routes.auth.check(request, peer.address);
        // The wait is looked at first because a throttled decision has no scope either; in the
        // other order it would get the refusal, without a Retry-After.
        if (decision.wait > AuthThrottle::Clock::duration::zero()) {
            co_return AdminAuth::throttled(decision.wait);
        }
        if (!decision.scope) {
            co_return AdminAuth::refusal();
        }
        const std::string_view target = http::targetOf(request);
        const std::string_view path = http::targetPath(target);
        // The scope is settled before routing, so a read token is turned away from an erasure
        // before the id is looked at. A DELETE elsewhere needs only read and ends as a wrong
        // method below.
        if (!permits(*decision.scope, requiredScope(request.method(), path))) {
            co_return AdminAuth::forbidden();
        }
        // This route comes before the GET check because it is the one that takes DELETE.
        if (path.starts_with(kDevicesPath)) {
            if (request.method() != verb::delete_) {
                co_return http::methodNotAllowed("DELETE");
            }
            co_return co_await eraseAnswer(routes, target);
        }
        if (request.method() != verb::get) {
            co_return http::methodNotAllowed("GET");
        }
        if (path == "/api/stats") {
            co_return co_await statsAnswer(routes, http::targetQuery(target));
        }
        if (path == "/api/installs.csv") {
            co_return exportAnswer(routes, http::targetQuery(target));
        }
        if (path == "/healthz") {
            co_return co_await routes.health.answer();
        }
        if (path == "/metrics") {
            co_return metricsAnswer(routes);
        }
        co_return dashboardAsset(path);
    };
}

}  // namespace quillfern::service::admin
