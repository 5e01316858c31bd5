// quillfern-service: receives download reports over HTTPS, stores each
// device once, durably, and serves stats on an admin listener.
//
// Start-up: parse the command line (exit 2 on a bad one), load the
// certificate, open the store and bind both listeners (exit 1 when one of
// them fails), then print the two "listening"/"admin" lines. --check-config
// checks the same things without listening. SIGTERM or
// SIGINT stops accepting, lets the requests in flight finish and commit,
// and exits 0. A listener that stops taking connections for good (its
// accept loop ended, or accepting has kept failing) stops the service the
// same way, with the reason logged and exit status 1, for its supervisor
// to start it again. SIGHUP rereads the certificate pair and the admin
// token file. `quillfern-service backup` copies a SQLite database instead.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "admin/admin_routes.h"
#include "admin/auth.h"
#include "check_config.h"
#include "descriptors.h"
#include "health.h"
#include "http/limits.h"
#include "http/off_thread.h"
#include "http/server.h"
#include "ingest/ingest.h"
#include "log.h"
#include "metrics/metrics.h"
#include "options.h"
#include "reload/reloader.h"
#include "reload/tls_files.h"
#include "report/report_route.h"
#include "retention/retention.h"
#include "store/backup.h"
#include "store/store.h"
#include "summaries_command.h"

namespace {

namespace asio = boost::asio;
using namespace quillfern::service;

constexpr int kUsage = 2;
constexpr int kStartFailure = 1;
constexpr int kListenerFailure = 1;
// How often the main thread looks at the listeners while it waits for a
// stop signal.
constexpr auto kWatchInterval = std::chrono::seconds(1);
// Stats and the store's look-ups; CSV exports and health checks have
// threads of their own.
constexpr std::size_t kPoolThreads = 2;
constexpr std::size_t kStreamThreads = 2;

// A command that cannot run, or a command line that cannot: one line,
// "quillfern-service: " and the reason, not a logged event.
int commandFailure(int status, const std::string& message) {
    const std::string line = "quillfern-service: " + message + "\n";
    std::fputs(line.c_str(), stderr);
    return status;
}

// A start of the service that fails: a logged event (a usage error found
// late, such as a database URL of no kind, stays a usage line).
int fail(int status, const std::string& message) {
    if (status == kUsage) {
        return commandFailure(status, message);
    }
    logEvent(LogLevel::Error, "start_failed", {{"message", message}});
    serviceLog().flush();
    return status;
}

// The installs stored at start, which the metrics then move with each
// commit (a scrape never counts the store).
void countStoredInstalls(Store& store, metrics::Metrics& metrics) {
    try {
        // An empty range of days: the answer's apps are all-time whatever
        // the range, and its days and versions, which the count does not
        // need, stay empty instead of spanning every day stored.
        StatsQuery appsOnly;
        appsOnly.from = Day{1};
        appsOnly.to = Day{0};
        std::int64_t installs = 0;
        for (const auto& app : store.stats(appsOnly).apps) {
            installs += app.installs;
        }
        metrics.setInstalls(installs);
    } catch (const std::exception& e) {
        logProblem(std::string("cannot count the stored installs for the metrics: ") + e.what());
    }
}

// backup --database URL FILE: exit 0, 1 when the copy cannot be made (FILE
// exists, the database cannot be read), 2 for a bad command line.
int backupCommand(const std::vector<std::string>& args) {
    std::string database;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--database" && i + 1 < args.size()) {
            database = args[++i];
        } else if (args[i].starts_with("--database=")) {
            database = args[i].substr(std::string_view("--database=").size());
        } else if (args[i].starts_with("-") && args[i] != "-") {
            return commandFailure(kUsage,
                                  "backup: unknown option " + args[i] +
                                      " (usage: quillfern-service backup --database URL FILE)");
        } else {
            files.push_back(args[i]);
        }
    }
    if (database.empty() || files.size() != 1) {
        return commandFailure(kUsage, "usage: quillfern-service backup --database URL FILE");
    }
    if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
        return commandFailure(
            kUsage,
            "backup copies SQLite databases only; back up PostgreSQL with pg_dump "
            "(a logical copy) or pg_basebackup (a physical one)");
    }
    if (!database.starts_with("sqlite:")) {
        return commandFailure(kUsage, "backup: --database takes sqlite:PATH, not " + database);
    }
    try {
        backupSqlite(database.substr(std::string_view("sqlite:").size()), files.front());
    } catch (const std::exception& e) {
        return commandFailure(kStartFailure, e.what());
    }
    return 0;
}

int serve(Options options, sigset_t& stopSignals) {
    // Each connection takes a descriptor: the hard limit, not the soft one
    // that systemd and shells default to 1024, bounds --max-connections.
    const DescriptorPlan descriptors =
        planDescriptors(raiseDescriptorLimit(), options.maxConnections, options.maxAdminConnections,
                        options.maxConnectionsGiven);
    if (descriptors.refusal) {
        return fail(kStartFailure, *descriptors.refusal);
    }
    if (descriptors.lowered) {
        logEvent(LogLevel::Warning, "connection_budget_lowered",
                 {{"max_connections", std::to_string(descriptors.maxConnections)},
                  {"message", *descriptors.lowered}});
    }
    options.maxConnections = descriptors.maxConnections;

    std::optional<http::TlsHolder> tls;
    std::optional<std::vector<admin::ScopedToken>> tokens;
    try {
        tls.emplace(reload::loadTls(options.tlsCert, options.tlsKey));
        if (options.adminTokenFile) {
            tokens = admin::readTokenFile(*options.adminTokenFile);
        }
    } catch (const std::exception& e) {
        return fail(kStartFailure, e.what());
    }

    std::unique_ptr<Store> store;
    try {
        store = openStore(options.database, options.readDatabase);
    } catch (const std::invalid_argument& e) {
        return fail(kUsage, e.what());
    } catch (const std::exception& e) {
        return fail(kStartFailure, e.what());
    }

    http::BlockingPool pool(kPoolThreads);
    http::BlockingPool streams(kStreamThreads);
    // On PostgreSQL two writers commit in turn with overlap: one group is
    // gathered and written while the other's commit is flushed. SQLite has
    // one writer at a time anyway.
    const std::size_t writers = options.database.starts_with("sqlite:") ? 1 : 2;
    metrics::Metrics metrics(QUILLFERN_VERSION);
    countStoredInstalls(*store, metrics);
    ingest::Ingest ingest(*store, writers, &metrics);
    // One io_context per I/O thread, up to 8: with 64 kept-alive clients
    // answered at once after a commit, 8 threads bring their next reports
    // back sooner than 4 (more only add wake-ups to the writer's answers).
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::io_context*> contextPointers;
    contexts.reserve(threads);
    contextPointers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        contextPointers.push_back(contexts.back().get());
    }
    std::unique_ptr<retention::Retention> retainer;
    if (options.retainDays > 0) {
        retainer = std::make_unique<retention::Retention>(*store, options.retainDays);
    }
    limits::SourceLimiter limiter(options.rateLimit,
                                  limits::NewDeviceLimit{options.newDeviceLimit});
    // Refusal counts, a few seconds' worth at a time, in one transaction on
    // the counter's own thread.
    limits::RefusalCounter refusals(
        [&store](std::vector<Refusal> batch) { store->addRefusals(batch); });
    limits::SourceLimits sourceLimits{limiter, refusals, options.trustProxy, {}};
    // Destroyed before the io_contexts its answers are posted to.
    HealthCheck health(*store);
    report::PublicRoutes publicRoutes{ingest,   *store,       pool, health, options.keepDeviceNames,
                                      &metrics, &sourceLimits};
    admin::AdminAuth auth(std::move(tokens));
    admin::AdminRoutes adminRoutes{*store, pool, health, auth, "", &metrics};
    reload::Reloader reloader({options.tlsCert, options.tlsKey, options.adminTokenFile}, *tls,
                              auth);

    std::unique_ptr<http::Server> server;
    try {
        std::vector<http::ListenerConfig> listeners;
        std::function<bool(const asio::ip::address&)> proxyProtocolFrom;
        if (options.proxyProtocol) {
            proxyProtocolFrom = [&trusted = sourceLimits.trustedProxies](const auto& peer) {
                return limits::inAnyRange(trusted, peer);
            };
        }
        listeners.push_back({"public",
                             options.listen,
                             report::publicHandler(publicRoutes),
                             {},
                             &metrics.listener("public"),
                             proxyProtocolFrom,
                             options.maxConnections});
        listeners.push_back({"admin",
                             options.adminListen,
                             admin::adminHandler(adminRoutes),
                             admin::adminHeaders(),
                             &metrics.listener("admin"),
                             {},
                             options.maxAdminConnections});
        server = std::make_unique<http::Server>(
            contextPointers, *tls, streams, std::move(listeners),
            http::ConnectionLimits{options.idleTimeout, options.handshakeTimeout,
                                   options.maxConnectionsPerAddress,
                                   [&trusted = sourceLimits.trustedProxies](const auto& peer) {
                                       return limits::inAnyRange(trusted, peer);
                                   }});
    } catch (const std::system_error& e) {
        return fail(kStartFailure, e.what());
    }
    const std::string publicAddress = http::formatEndpoint(server->boundEndpoint(0));
    adminRoutes.endpoint = "https://" + publicAddress + std::string(report::kReportPath);
    health.setListeners(server.get());

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    work.reserve(contexts.size());
    for (auto& context : contexts) {
        work.push_back(asio::make_work_guard(*context));
    }
    server->start();
    std::vector<std::thread> ioThreads;
    ioThreads.reserve(contexts.size());
    for (auto& context : contexts) {
        ioThreads.emplace_back([&io = *context] { io.run(); });
    }
    std::printf("listening on https://%s\nadmin on https://%s\n", publicAddress.c_str(),
                http::formatEndpoint(server->boundEndpoint(1)).c_str());
    std::fflush(stdout);

    int status = 0;
    const timespec interval{std::chrono::seconds(kWatchInterval).count(), 0};
    for (;;) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &interval);
        if (signal == SIGHUP) {
            reloader.reload();
            continue;
        }
        if (signal > 0) {
            break;
        }
        if (const auto reason = server->fatal()) {
            logProblem(*reason + "; stopping");
            status = kListenerFailure;
            break;
        }
        server->giveBackMemory();
    }

    // Stop: no new connections; requests in flight finish (their reports are
    // committed before they are answered); then the writer commits anything
    // left and ends.
    server->stop();
    server->waitForConnections(options.shutdownGrace);
    work.clear();
    for (auto& context : contexts) {
        context->stop();
    }
    for (auto& thread : ioThreads) {
        thread.join();
    }
    health.stop();
    ingest.stop();
    refusals.stop();
    if (retainer) {
        retainer->stop();
    }
    pool.stop();
    streams.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The stop signals are taken by sigwait alone: block them before any
    // thread starts, so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer gone mid-write is an error code, not a signal; a file over the
    // size limit is a failed write (the commit fails, the report gets 503).
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);

    const std::vector<std::string> args(argv + 1, argv + argc);
    if (isSummariesCommand(args)) {
        return runSummariesCommand(args);
    }
    if (!args.empty() && args.front() == "backup") {
        return backupCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    Options options;
    try {
        options = parseOptions(args, processEnvironment());
    } catch (const UsageError& e) {
        return commandFailure(kUsage, e.what());
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("quillfern-service %s\n", QUILLFERN_VERSION);
        return 0;
    }
    if (options.checkConfig) {
        const std::vector<std::string> problems = checkConfig(options);
        for (const auto& problem : problems) {
            std::fprintf(stderr, "quillfern-service: %s\n", problem.c_str());
        }
        if (!problems.empty()) {
            return kStartFailure;
        }
        std::puts("the configuration can run");
        return 0;
    }
    configureServiceLog(options.logFormat == "json" ? LogFormat::Json : LogFormat::Text);
    const int status = serve(options, stopSignals);
    serviceLog().flush();
    return status;
}
