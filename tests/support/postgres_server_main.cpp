// quillfern-postgres-server: the tests' PostgreSQL server as a program, for
// scripts and for tests that run the service in other processes.
//
//   quillfern-postgres-server [--databases N]
//
// Starts a fresh server (as `nobody` when run as root), creates N empty
// databases (default 1) and prints for each, one line each:
//   uri postgresql://...      over the Unix socket
//   tcp-uri postgresql://...  over 127.0.0.1
// Stops the server and removes its folder on SIGTERM, SIGINT or SIGHUP.
#include <signal.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "support/postgres_server.h"

namespace {

constexpr const char* kProgram = "quillfern-postgres-server";

int usage(const std::string& problem) {
    std::cerr << kProgram << ": " << problem << "\nusage: " << kProgram << " [--databases N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int databases = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        if (arg == "--databases" && i + 1 < argc) {
            const char* value =
                argv[++i];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
            const char* end = value + std::strlen(value);
            auto [ptr, ec] = std::from_chars(value, end, databases);
            if (ec != std::errc() || ptr != end || databases < 0) {
                return usage("--databases needs a count");
            }
        } else {
            return usage("unknown argument " + arg);
        }
    }

    // The signals that end the program are taken by sigwait below.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    try {
        quillfern::testing::PostgresServer server;
        for (int i = 0; i < databases; ++i) {
            std::string name = server.createDatabase();
            std::cout << "uri " << server.uri(name) << "\ntcp-uri " << server.tcpUri(name) << "\n";
        }
        std::cout.flush();
        int signal = 0;
        sigwait(&ending, &signal);
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
