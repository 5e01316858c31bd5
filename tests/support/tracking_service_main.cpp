// quillfern-tracking-service: the local tracking service as a program, for the
// demo and for tests that run in other processes.
//
//   quillfern-tracking-service [--port N] [--host-name NAME]... [--ca-out FILE]
//                              [--log FILE] [--answer STATUS[:BODY]]
//
// Listens on 127.0.0.1 (port 0: any free port) with a certificate for the
// given host names (default localhost) from a CA made at start, written to
// --ca-out. Prints "PORT <n>" once listening. Answers every POST with the
// --answer status and body (default 200 and "{}"), anything else with 405.
// Appends each request to --log as one JSON line: method, path, headers (an
// object; repeated names joined by ", "), body and connection number. Ends on
// SIGTERM or SIGINT.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "support/tracking_service.h"

namespace {

using quillfern::testing::RecordedRequest;
using quillfern::testing::ScriptedAnswer;
using quillfern::testing::TrackingService;
using quillfern::testing::TrackingServiceOptions;

constexpr const char* kProgram = "quillfern-tracking-service";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << kProgram << ": " << problem << "\n"
              << "usage: " << kProgram
              << " [--port N] [--host-name NAME]... [--ca-out FILE] [--log FILE]"
                 " [--answer STATUS[:BODY]]\n";
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

std::string logLine(const RecordedRequest& request) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : request.headerFields) {
        if (headers.contains(name)) {
            headers[name] = headers[name].get<std::string>() + ", " + value;
        } else {
            headers[name] = value;
        }
    }
    nlohmann::ordered_json line = {{"method", request.method},
                                   {"path", request.path},
                                   {"headers", headers},
                                   {"body", request.body},
                                   {"connection", request.connection}};
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
    TrackingServiceOptions options;
    options.hostNames.clear();
    std::string caOut;
    std::string logPath;
    int answerStatus = 200;
    std::string answerBody = "{}";

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                usage(arg + " needs a value");
            }
            return args[++i];
        };
        if (arg == "--port") {
            const std::string& text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
                usage("bad port '" + text + "'");
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--host-name") {
            options.hostNames.push_back(value());
        } else if (arg == "--ca-out") {
            caOut = value();
        } else if (arg == "--log") {
            logPath = value();
        } else if (arg == "--answer") {
            const std::string& text = value();
            const auto colon = text.find(':');
            const std::string status = text.substr(0, colon);
            char* end = nullptr;
            const long code = std::strtol(status.c_str(), &end, 10);
            if (status.empty() || *end != '\0' || code < 100 || code > 999) {
                usage("bad answer '" + text + "' (STATUS or STATUS:BODY)");
            }
            answerStatus = static_cast<int>(code);
            answerBody = colon == std::string::npos ? std::string() : text.substr(colon + 1);
        } else if (arg == "--help" || arg == "-h") {
            usage("runs a local HTTPS tracking service");
        } else {
            usage("unknown option '" + arg + "'");
        }
    }
    if (options.hostNames.empty()) {
        options.hostNames.push_back("localhost");
    }

    // SIGTERM and SIGINT are taken with sigwait below; every thread of the
    // service starts with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::ofstream log;
    if (!logPath.empty()) {
        log.open(logPath, std::ios::app | std::ios::binary);
        if (!log) {
            std::cerr << kProgram << ": cannot open log file " << logPath << "\n";
            return 1;
        }
    }
    std::mutex logMutex;

    try {
        TrackingService service(options);
        if (!caOut.empty()) {
            std::ofstream out(caOut, std::ios::binary | std::ios::trunc);
            out << service.caPem();
            if (!out.flush()) {
                std::cerr << kProgram << ": cannot write " << caOut << "\n";
                return 1;
            }
        }
        service.setHandler([&](const RecordedRequest& request) {
            if (log.is_open()) {
                std::lock_guard lock(logMutex);
                log << logLine(request) << '\n';
                log.flush();
            }
            if (request.method != "POST") {
                return ScriptedAnswer::text(405, "", "");
            }
            return ScriptedAnswer::text(answerStatus, answerBody);
        });
        std::cout << "PORT " << service.port() << std::endl;

        int received = 0;
        while (sigwait(&stopSignals, &received) != 0) {
        }
        service.stop();
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::address_in_use) {
            std::cerr << kProgram << ": port " << options.port
                      << " is already in use on 127.0.0.1\n";
        } else {
            std::cerr << kProgram << ": " << e.what() << "\n";
        }
        return 1;
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
