// The limits per source in a running service, through real HTTPS from
// several loopback addresses (127.0.0.2 and the like), directly and behind
// a real nginx (X-Forwarded-For) and a real HAProxy in TCP mode (the PROXY
// protocol).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/service_harness.h"

namespace quillfern::testing {
namespace {

using nlohmann::json;

const std::string kReportPath = "/api/api/download-check";

// One label gives one device id. The tests rely on this to send a known device again and to look
// it up among the stored rows.
std::string report(const std::string& bundleId, const std::string& device) {
    return reportJson({.bundleId = bundleId, .deviceId = deviceIdOf(device)});
}

// A loopback port that nothing listened on a moment ago.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind() choose a free one, and getsockname() then tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    // The kernel fills in the port in network byte order. The socket is closed by now, so that the
    // proxy can bind the number itself; nothing reserves it in between.
    return ntohs(address.sin_port);
}

// Tries a TCP connection and drops it without sending a byte, so for a TLS port it shows that
// someone listens, not that a handshake would succeed.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A proxy program (nginx, haproxy) in the foreground, ended with SIGTERM.
class ProxyProcess {
  public:
    // Forks and runs `program`, found through PATH, then blocks until `port` accepts a connection.
    // A constructed object therefore stands for a proxy that clients can reach at once.
    ProxyProcess(const std::string& program, const std::vector<std::string>& args,
                 std::uint16_t port, const std::string& log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The pointers lead into the child's own copy of `program` and `args`, which lives
            // until execvp() replaces the process. The casts are there because execvp() takes
            // pointers to non-const char.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            // execvp() finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            // Standard error goes to the log so that the parent can quote it when the start fails.
            std::freopen(log.c_str(), "w", stderr);
            std::freopen("/dev/null", "w", stdout);
            ::execvp(program.c_str(), argv.data());
            ::_exit(127);
        }
        // Ready when its port accepts connections.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!accepts(port)) {
            int status = 0;
            // WNOHANG makes waitpid() return 0 while the child runs and its pid once it has ended.
            // A proxy that rejects its configuration is thus reported at once instead of after the
            // 20 seconds.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped, so its pid may be given to another process and must
                // not be signalled.
                pid_ = -1;
                throw std::runtime_error(program + " did not start: " + readAll(log));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(program + " did not listen: " + readAll(log));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits for the proxy to end, so no zombie is left and its port is given up on return. The
    // tests declare the proxy after the service and its files, so it goes first, while its
    // configuration and certificate still exist.
    ~ProxyProcess() {
        // Without this check a pid of -1 would make kill() signal every process the test may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would signal and wait for the same pid a second time.
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;

    // A file that cannot be opened gives an empty string, so the error messages built from it
    // still work.
    static std::string readAll(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    pid_t pid_ = -1;
};

// The statuses of `count` reports of new devices from `from`.
std::vector<long> postNew(const std::string& caFile, const std::string& url,
                          const std::string& from, const std::string& label, int count,
                          const std::vector<std::string>& headers = {}) {
    // One client makes the whole series, so the reports share the source address `from`.
    HttpsClient client(caFile, from);
    std::vector<long> statuses;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> all = {"Content-Type: application/x-www-form-urlencoded"};
        all.insert(all.end(), headers.begin(), headers.end());
        // The running number makes each device of the series a new one. Series in one test need
        // different labels, or the later one would send devices already stored. The statuses keep
        // the order of sending, so a test can see where the refusals begin.
        statuses.push_back(
            client.post(url, report("org.example.App", label + std::to_string(i)), all).status);
    }
    return statuses;
}

// For example, times(3, 200) is {200, 200, 200}.
std::vector<long> times(int count, long status) {
    return std::vector<long>(static_cast<std::size_t>(count), status);
}

// Joins two runs of statuses: then(times(3, 200), times(2, 429)) is {200, 200, 200, 429, 429}, the
// picture of a burst of 3 spent by five reports. `first` is a copy, so the caller's vector stays
// as it was.
std::vector<long> then(std::vector<long> first, const std::vector<long>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// Polls the service's standard error for `text`, for at most 20 s.
bool waitForLog(const ServiceProcess& service, const std::string& text) {
    // The service writes from its own process, so a line may appear some time after the answer
    // that caused it. The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The refusals of /api/stats as "bundleId reason refused" (bundleId "other"
// for null), once they add up to `total`: the service stores them a few
// seconds after the refusals. Empty when they do not within 30 s.
std::multiset<std::string> refusalsOnceThereAre(const ServiceProcess& service,
                                                const std::string& caFile, std::int64_t total) {
    HttpsClient admin(caFile);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const json stats = json::parse(admin.get(service.adminUrl("/api/stats")).body);
        // A multiset, so the order of the rows in the answer does not matter while a row listed
        // twice would still show. Both it and the sum start afresh in each round, because the
        // answer carries running totals, not what was added since the last poll.
        std::multiset<std::string> seen;
        std::int64_t sum = 0;
        for (const auto& r : stats.at("refusals")) {
            seen.insert(
                (r.at("bundleId").is_null() ? "other" : r.at("bundleId").get<std::string>()) + " " +
                r.at("reason").get<std::string>() + " " +
                std::to_string(r.at("refused").get<std::int64_t>()));
            sum += r.at("refused").get<std::int64_t>();
        }
        // A sum above `total` also ends the wait, so a surplus refusal shows up in the caller's
        // comparison rather than as a timeout.
        if (sum >= total) {
            return seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The callers compare with a non-empty set, so a timeout fails their check.
    return {};
}

// With the defaults (10 a second, bursts of 100), a flood of new devices
// from one address is refused after its burst with 429, Retry-After and a
// JSON error, and nothing refused is stored; another address is served.
TEST(RateLimitServiceTest, AFloodIsRefusedAfterItsBurstAndAnotherAddressIsServed) {
    ServiceFiles files;
    // No limit options are passed, so the defaults are what is tested; the tests below set their
    // own.
    ServiceProcess service(files, {.database = files.databaseUrl(), .sourceLimits = true});
    const std::string url = service.publicUrl(kReportPath);
    HttpsClient flood(files.caFile(), "127.0.0.1");
    const auto start = std::chrono::steady_clock::now();
    int accepted = 0;
    int refused = 0;
    int firstRefused = -1;
    // Ends at 50 refusals, or at 1000 reports if the limit does not take hold, so a service that
    // refuses nothing fails the checks below instead of looping on.
    for (int i = 0; refused < 50 && i < 1000; ++i) {
        const HttpAnswer answer =
            flood.post(url, report("org.example.App", "flood-" + std::to_string(i)));
        if (answer.status == 200) {
            ++accepted;
            continue;
        }
        // A status other than 200 or 429 ends the test here, so the two counters cover every
        // answer that was received.
        ASSERT_EQ(answer.status, 429) << answer.body;
        // A value of 0 would tell the client to come back at once.
        EXPECT_GE(std::stoi(answer.header("retry-after")), 1);
        EXPECT_NE(json::parse(answer.body).value("error", "").find("too many reports"),
                  std::string::npos)
            << answer.body;
        // Compares the count before raising it, so the index is noted at the first refusal and not
        // at later ones.
        if (refused++ == 0) {
            firstRefused = i;
        }
    }
    // The allowance refills while the flood runs, so the number accepted depends on how long it
    // took.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // `i` counts from 0, so an index of 100 means 100 reports were served first. Refill may push
    // it higher; if nothing was refused it is still -1 and fails.
    EXPECT_GE(firstRefused, 100);
    // The burst, the refill over the time taken, and one for rounding: a flood of 2.5 seconds may
    // have at most 100 + 25 + 1 = 126 reports accepted.
    EXPECT_LE(accepted, 100 + static_cast<int>(10 * seconds) + 1) << seconds << " s";
    EXPECT_EQ(refused, 50);

    HttpsClient other(files.caFile(), "127.0.0.2");
    EXPECT_EQ(other.post(url, report("org.example.App", "other")).status, 200);
    ASSERT_EQ(service.stop(), 0) << service.err();
    // The one extra row is the report from 127.0.0.2. A refused report that was stored anyway
    // would raise the count.
    EXPECT_EQ(readRows(files.database()).size(), static_cast<std::size_t>(accepted) + 1);
}

// New devices of one app from one /24 stop at the limit; a known device,
// another app and another /24 are still served; nothing beyond the limit is
// stored.
TEST(NewDeviceLimitServiceTest, NewDevicesStopAtTheLimitPerAppAndNetwork) {
    ServiceFiles files;
    // The rate limit is set to 0 to keep it out of the way; the metrics check below confirms that
    // it refused nothing.
    ServiceProcess service(files, {.database = files.databaseUrl(),
                                   .extraArgs = {"--rate-limit", "0", "--new-device-limit", "3"},
                                   .sourceLimits = true});
    const std::string url = service.publicUrl(kReportPath);
    const struct {
        const char* name;
        const char* from;
        std::string bundleId;
        std::string device;
        long status;
    } steps[] = {
        {"first new device", "127.0.0.1", "a", "d1", 200},
        {"second", "127.0.0.2", "a", "d2", 200},
        {"a known device, again", "127.0.0.2", "a", "d1", 200},
        {"third", "127.0.0.3", "a", "d3", 200},
        {"fourth, from the same /24", "127.0.0.4", "a", "d4", 429},
        {"the unidentified device", "127.0.0.4", "a", "Default Device ID", 429},
        {"a known device after the limit", "127.0.0.5", "a", "d2", 200},
        {"another app", "127.0.0.1", "b", "d4", 200},
        {"another /24", "127.0.1.1", "a", "d4", 200},
    };
    // A client is tied to its source address, so each step needs a new one.
    for (const auto& step : steps) {
        HttpsClient client(files.caFile(), step.from);
        // This id has to reach the service literally; report() would turn it into an ordinary
        // device id through deviceIdOf().
        const std::string body =
            step.device == "Default Device ID"
                ? reportJson({.bundleId = step.bundleId, .deviceId = step.device})
                : report(step.bundleId, step.device);
        const HttpAnswer answer = client.post(url, body);
        EXPECT_EQ(answer.status, step.status) << step.name << ": " << answer.body;
        if (step.status == 429) {
            // A budget of 3 an hour: the next one in 20 minutes.
            EXPECT_EQ(answer.header("retry-after"), "1200") << step.name;
            EXPECT_NE(json::parse(answer.body).value("error", "").find("new devices"),
                      std::string::npos)
                << answer.body;
        }
    }
    // The two refusals are d4 and the unidentified device. They are listed under the app's own
    // name because app a has stored installs by then.
    EXPECT_EQ(refusalsOnceThereAre(service, files.caFile(), 2),
              (std::multiset<std::string>{"a new_device_limit 2"}));
    const std::string metrics = HttpsClient(files.caFile()).get(service.adminUrl("/metrics")).body;
    // The newline after the value makes the match exact: without it, 20 or 25 would pass as 2.
    EXPECT_NE(metrics.find("quillfern_refusals_total{reason=\"new_device_limit\"} 2\n"),
              std::string::npos)
        << metrics;
    // The reason must be missing altogether, so even a sample with the value 0 would fail.
    EXPECT_EQ(metrics.find("quillfern_refusals_total{reason=\"rate_limit\"}"), std::string::npos)
        << metrics;
    ASSERT_EQ(service.stop(), 0) << service.err();
    std::set<std::string> stored;
    for (const auto& row : readRows(files.database())) {
        stored.insert(row.bundleId + " " + row.deviceId);
    }
    // d4 is here twice, for app b and, for app a, from the other /24. The refused attempt left
    // nothing of its own, and the unidentified device is absent.
    const std::set<std::string> expected = {"a " + deviceIdOf("d1"), "a " + deviceIdOf("d2"),
                                            "a " + deviceIdOf("d3"), "a " + deviceIdOf("d4"),
                                            "b " + deviceIdOf("d4")};
    EXPECT_EQ(stored, expected);
}

// Without --trust-proxy, X-Forwarded-For changes nothing: one address is
// limited however it names itself; the service says once that a proxy
// seems to be in front.
TEST(TrustProxyServiceTest, AForgedForwardedForWithoutTrustChangesNothing) {
    ServiceFiles files;
    // The option reads as rate and burst: 3 reports at once, then one more per 1000 seconds. A
    // refill during the test is thus out of the question in practice, and the statuses can be
    // compared exactly.
    ServiceProcess service(files, {.database = files.databaseUrl(),
                                   .extraArgs = {"--rate-limit", "0.001:3"},
                                   .sourceLimits = true});
    const std::string url = service.publicUrl(kReportPath);
    HttpsClient client(files.caFile(), "127.0.0.2");
    std::vector<long> statuses;
    for (int i = 0; i < 40; ++i) {
        statuses.push_back(client
                               .post(url, report("org.example.App", "forged-" + std::to_string(i)),
                                     {"Content-Type: application/x-www-form-urlencoded",
                                      "X-Forwarded-For: 198.51.100." + std::to_string(i)})
                               .status);
    }
    EXPECT_EQ(statuses, then(times(3, 200), times(37, 429)));
    // Refused reports of apps with no stored install count as "other".
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(client.post(url, report("invented." + std::to_string(i), "x")).status, 429);
    }
    // 39 is the 37 refused above plus the 2 for invented apps. Those two have different bundle ids
    // but share one row, so made-up names do not add rows.
    EXPECT_EQ(refusalsOnceThereAre(service, files.caFile(), 39),
              (std::multiset<std::string>{"org.example.App rate_limit 37", "other rate_limit 2"}));
    const std::string hint = "event=proxy_suspected";
    ASSERT_TRUE(waitForLog(service, hint)) << service.err();
    ASSERT_EQ(service.stop(), 0) << service.err();
    // Read again after the stop, so that a second hint written as late as the shutdown would be
    // found too.
    const std::string err = service.err();
    // The first and the last occurrence are the same one, so the hint was written exactly once;
    // waitForLog() has already shown that it is there.
    EXPECT_EQ(err.find(hint), err.rfind(hint)) << err;
    EXPECT_EQ(readRows(files.database()).size(), 3U);
}

// Behind nginx, with --trust-proxy 127.0.0.1/32 the limits apply per real
// client, whatever X-Forwarded-For the client sends itself; without it,
// every client behind nginx is one.
TEST(TrustProxyServiceTest, BehindNginxTheLimitsApplyPerRealClient) {
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "--trust-proxy 127.0.0.1/32" : "no --trust-proxy");
        // New files and a new service in each round, so neither spent buckets nor stored devices
        // carry over from the trusted round to the other.
        ServiceFiles files;
        std::vector<std::string> args = {"--rate-limit", "0.001:3"};
        if (trusted) {
            args.insert(args.end(), {"--trust-proxy", "127.0.0.1/32"});
        }
        ServiceProcess service(
            files, {.database = files.databaseUrl(), .extraArgs = args, .sourceLimits = true});
        // The service is started first because the nginx configuration needs its port.
        const std::uint16_t port = freePort();
        // nginx keeps its pid file, logs and temporary bodies here, apart from any nginx installed
        // on the machine.
        const std::string dir = files.dir() + "/nginx";
        std::filesystem::create_directories(dir);
        {
            // The enclosing block closes the stream, which flushes the file before nginx reads it.
            std::ofstream conf(dir + "/nginx.conf");
            conf << "user root;\n"
                    "worker_processes 1;\n"
                    "pid "
                 << dir << "/nginx.pid;\n"
                 << "error_log " << dir << "/error.log warn;\n"
                 << "events { worker_connections 64; }\n"
                    "http {\n"
                    "  access_log off;\n"
                    "  client_body_temp_path "
                 << dir << "/body;\n  proxy_temp_path " << dir
                 << "/proxy;\n"
                    "  server {\n"
                    "    listen 127.0.0.1:"
                 << port << " ssl;\n    ssl_certificate " << files.certFile()
                 << ";\n    ssl_certificate_key " << files.keyFile()
                 << ";\n"
                    "    location / {\n"
                    "      proxy_pass https://127.0.0.1:"
                 << service.publicPort()
                 << ";\n"
                    "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                    "    }\n"
                    "  }\n"
                    "}\n";
        }
        // "daemon off;" keeps nginx in the foreground. Otherwise the forked process would exit
        // after starting the daemon, and ProxyProcess would hold a pid that is not the server's.
        ProxyProcess nginx(
            "nginx",
            {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"},
            port, dir + "/stderr.log");
        const std::string url = "https://localhost:" + std::to_string(port) + kReportPath;
        const auto a = postNew(files.caFile(), url, "127.0.0.2", "a-", 5);
        const auto b = postNew(files.caFile(), url, "127.0.0.3", "b-", 3);
        const auto forger =
            postNew(files.caFile(), url, "127.0.0.4", "c-", 5, {"X-Forwarded-For: 127.0.0.5"});
        if (trusted) {
            EXPECT_EQ(a, then(times(3, 200), times(2, 429)));
            EXPECT_EQ(b, times(3, 200));
            EXPECT_EQ(forger, then(times(3, 200), times(2, 429)));
            // The address the forger named has its own bucket still.
            EXPECT_EQ(postNew(files.caFile(), url, "127.0.0.5", "e-", 1), times(1, 200));
        } else {
            // The service sees one peer, nginx, so the first series spends the burst for everyone
            // and the next two are refused from their first report. The series must therefore run
            // in this order.
            EXPECT_EQ(a, then(times(3, 200), times(2, 429)));
            EXPECT_EQ(b, times(3, 429));
            EXPECT_EQ(forger, times(5, 429));
        }
        ASSERT_EQ(service.stop(), 0) << service.err();
    }
}

// Behind HAProxy in TCP mode (TLS passed through), the PROXY protocol
// header, version 1 or 2, names the client the limits count.
TEST(ProxyProtocolServiceTest, BehindHaproxyTheHeaderNamesTheClient) {
    // The first setting sends version 1 of the header, a line of text; the second sends version 2,
    // which is binary.
    for (const std::string sendProxy : {"send-proxy", "send-proxy-v2"}) {
        SCOPED_TRACE(sendProxy);
        ServiceFiles files;
        ServiceProcess service(files, {.database = files.databaseUrl(),
                                       .extraArgs = {"--rate-limit", "0.001:3", "--trust-proxy",
                                                     "127.0.0.1/32", "--proxy-protocol"},
                                       .sourceLimits = true});
        const std::uint16_t port = freePort();
        const std::string config = files.dir() + "/haproxy.cfg";
        {
            std::ofstream conf(config);
            // In TCP mode HAProxy passes the encrypted bytes on unread, so it cannot add an
            // X-Forwarded-For. The client's address has to travel in a header ahead of the TLS
            // handshake, and the client sees the service's own certificate.
            conf << "global\n  maxconn 64\n"
                    "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
                    "  timeout server 30s\n"
                    "frontend public\n  bind 127.0.0.1:"
                 << port
                 << "\n  default_backend service\n"
                    "backend service\n  server quillfern 127.0.0.1:"
                 << service.publicPort() << " " << sendProxy << "\n";
        }
        // -db keeps HAProxy in the foreground, so that the pid ProxyProcess holds is the one to
        // stop.
        ProxyProcess haproxy("haproxy", {"-db", "-f", config}, port, files.dir() + "/haproxy.log");
        const std::string url = "https://localhost:" + std::to_string(port) + kReportPath;
        EXPECT_EQ(postNew(files.caFile(), url, "127.0.0.2", "a-", 5),
                  then(times(3, 200), times(2, 429)));
        EXPECT_EQ(postNew(files.caFile(), url, "127.0.0.3", "b-", 3), times(3, 200));
        // A trusted peer that sends no header is served as itself.
        EXPECT_EQ(postNew(files.caFile(), service.publicUrl(kReportPath), "127.0.0.1", "c-", 3),
                  times(3, 200));
        ASSERT_EQ(service.stop(), 0) << service.err();
        // Three rows from each of the three series; the two refused reports of the first left
        // none.
        EXPECT_EQ(readRows(files.database()).size(), 9U);
    }
}

}  // namespace
}  // namespace quillfern::testing
