// Sends download reports to the service at a fixed rate over keep-alive TLS
// connections bound to one loopback source address, each report with a new
// random DeviceId (8-4-4-4-12, upper-case hex), for the flood figures.
//
//   quillfern_bench_flood PORT CA_FILE SOURCE CONNECTIONS RATE SECONDS BUNDLE_ID OUT [SAMPLES]
//
// SECONDS > 0: runs that long, then appends one JSON line to OUT and, with
// SAMPLES, each request's latency in microseconds (one a line) to SAMPLES.
// SECONDS = 0: runs until standard input closes, printing "limited" once the
// service has answered 429 (its burst is spent).
// Latency counts from the moment a request was due, so that an answer that
// holds up the next request on its connection delays that one's figure too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int port = 0;
    std::string source;
    int connections = 0;
    double rate = 0;
    double seconds = 0;
    std::string bundleId;
};

struct Tally {
    long long ok = 0;                      // 2xx
    long long limited = 0;                 // 429
    long long other = 0;                   // any other status
    long long failures = 0;                // failed connects, handshakes, reads or writes
    std::vector<std::uint32_t> latencies;  // µs, answered requests only
};

std::atomic<bool> stopping{false};
std::atomic<bool> sawLimit{false};

int connectFrom(const Settings& settings) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(settings.port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    if (inet_pton(AF_INET, settings.source.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string deviceId(std::mt19937_64& random) {
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    char text[40];
    std::snprintf(text, sizeof text, "%08llX-%04llX-%04llX-%04llX-%012llX",
                  static_cast<unsigned long long>(high >> 32),
                  static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                  static_cast<unsigned long long>(high & 0xFFFF),
                  static_cast<unsigned long long>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

std::string requestFor(const Settings& settings, const std::string& device) {
    const std::string body = R"({"BundleId":")" + settings.bundleId +
                             R"(","AppName":"Bench Host","BuildVersion":"Version: 2.4",)"
                             R"("DeviceId":")" +
                             device + R"(","ModelNumber":"bench","osVersion":"12"})";
    return "POST /api/api/download-check HTTP/1.1\r\nHost: localhost\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one answer (header and Content-Length body); its status, or 0.
int readAnswer(SSL* ssl, std::string& pending) {
    char buffer[4096];
    for (;;) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            const std::size_t field = pending.find("\r\nContent-Length: ");
            if (field != std::string::npos && field < end) {
                length = std::stoul(pending.substr(field + 18));
            }
            if (pending.size() >= end + 4 + length) {
                const int status =
                    pending.starts_with("HTTP/1.1 ") ? std::atoi(pending.c_str() + 9) : 0;
                pending.erase(0, end + 4 + length);
                return status;
            }
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            return 0;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

void runConnection(const Settings& settings, SSL_CTX* context, int index, Tally& tally) {
    std::mt19937_64 random(std::random_device{}() ^ (static_cast<std::uint64_t>(index) << 40));
    const auto start = Clock::now();
    const auto interval = std::chrono::duration<double>(settings.connections / settings.rate);
    const auto offset = std::chrono::duration<double>(index / settings.rate);
    SSL* ssl = nullptr;
    std::string pending;
    auto drop = [&] {
        if (ssl != nullptr) {
            close(SSL_get_fd(ssl));
            SSL_free(ssl);
            ssl = nullptr;
        }
        pending.clear();
    };
    for (long long k = 0;; ++k) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(offset + k * interval);
        if (stopping.load() || (settings.seconds > 0 &&
                                due - start >= std::chrono::duration<double>(settings.seconds))) {
            break;
        }
        std::this_thread::sleep_until(due);
        if (ssl == nullptr) {
            const int fd = connectFrom(settings);
            ssl = fd < 0 ? nullptr : SSL_new(context);
            if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 ||
                SSL_set1_host(ssl, "localhost") != 1 || SSL_connect(ssl) != 1) {
                if (ssl == nullptr && fd >= 0) {
                    close(fd);
                }
                drop();
                ++tally.failures;
                continue;
            }
        }
        const std::string request = requestFor(settings, deviceId(random));
        if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) {
            drop();
            ++tally.failures;
            continue;
        }
        const int status = readAnswer(ssl, pending);
        if (status == 0) {
            drop();
            ++tally.failures;
            continue;
        }
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
        tally.latencies.push_back(static_cast<std::uint32_t>(std::max<long long>(micros, 0)));
        if (status >= 200 && status < 300) {
            ++tally.ok;
        } else if (status == 429) {
            ++tally.limited;
            sawLimit.store(true);
        } else {
            ++tally.other;
        }
    }
    drop();
}

double percentile(std::vector<std::uint32_t>& values, double share) {
    if (values.empty()) {
        return 0;
    }
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.end());
    return values[rank];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9 && argc != 10) {
        std::fprintf(stderr,
                     "usage: quillfern_bench_flood PORT CA_FILE SOURCE CONNECTIONS RATE SECONDS "
                     "BUNDLE_ID OUT [SAMPLES]\n");
        return 2;
    }
    Settings settings;
    settings.port = std::stoi(argv[1]);
    settings.source = argv[3];
    settings.connections = std::stoi(argv[4]);
    settings.rate = std::stod(argv[5]);
    settings.seconds = std::stod(argv[6]);
    settings.bundleId = argv[7];
    if (settings.connections < 1 || settings.rate <= 0 || settings.seconds < 0) {
        std::fprintf(stderr, "quillfern_bench_flood: CONNECTIONS >= 1, RATE > 0, SECONDS >= 0\n");
        return 2;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || SSL_CTX_load_verify_locations(context, argv[2], nullptr) != 1) {
        std::fprintf(stderr, "quillfern_bench_flood: cannot load %s\n", argv[2]);
        return 1;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

    std::vector<Tally> tallies(static_cast<std::size_t>(settings.connections));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < settings.connections; ++i) {
        threads.emplace_back(runConnection, std::cref(settings), context, i,
                             std::ref(tallies[static_cast<std::size_t>(i)]));
    }
    if (settings.seconds == 0) {
        std::thread announcer([] {
            while (!stopping.load() && !sawLimit.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (sawLimit.load()) {
                std::printf("limited\n");
                std::fflush(stdout);
            }
        });
        char byte = 0;
        while (read(STDIN_FILENO, &byte, 1) > 0) {
        }
        stopping.store(true);
        announcer.join();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    SSL_CTX_free(context);

    Tally total;
    for (Tally& tally : tallies) {
        total.ok += tally.ok;
        total.limited += tally.limited;
        total.other += tally.other;
        total.failures += tally.failures;
        total.latencies.insert(total.latencies.end(), tally.latencies.begin(),
                               tally.latencies.end());
    }
    if (argc == 10) {
        std::ofstream samples(argv[9], std::ios::app);
        for (const std::uint32_t micros : total.latencies) {
            samples << micros << '\n';
        }
    }
    const double p50 = percentile(total.latencies, 0.50);
    const double p99 = percentile(total.latencies, 0.99);
    const long long answered = total.ok + total.limited + total.other;
    std::FILE* out = std::fopen(argv[8], "a");
    if (out == nullptr) {
        std::fprintf(stderr, "quillfern_bench_flood: cannot write %s\n", argv[8]);
        return 1;
    }
    std::fprintf(out,
                 "{\"source\":\"%s\",\"bundle_id\":\"%s\",\"connections\":%d,\"target_rate\":%.1f,"
                 "\"seconds\":%.3f,\"answered\":%lld,\"rate\":%.1f,\"ok\":%lld,\"limited\":%lld,"
                 "\"other\":%lld,\"failures\":%lld,\"p50_us\":%.0f,\"p99_us\":%.0f}\n",
                 settings.source.c_str(), settings.bundleId.c_str(), settings.connections,
                 settings.rate, elapsed, answered, static_cast<double>(answered) / elapsed,
                 total.ok, total.limited, total.other, total.failures, p50, p99);
    std::fclose(out);
    return 0;
}
