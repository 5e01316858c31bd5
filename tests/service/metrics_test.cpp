// GET /metrics on the admin listener: what it counts moves by exactly what
// the test sent, promtool accepts the text, and a real Prometheus server
// scraping the service over HTTPS with the token sees the reports by status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/service_harness.h"
#include "support/cases.h"
#include "support/process.h"

namespace quillfern::testing {
namespace {

using nlohmann::json;

// Each test starts its own service, sends reports through the public listener and reads their
// effect from the text of the admin listener. MetricsService ties the two together: it writes
// kToken to a file, starts the process with that file and sends the same token when it scrapes.
// parseSamples turns the text into a map and value() looks a series up in it, so a test can
// compare two scrapes or, with a fresh service, check absolute numbers. The last two tests hand
// the metrics to outside programs: promtool, and a Prometheus child process queried over HTTP.
constexpr const char* kToken = "metrics-test-token";

// Series (name and labels as printed) to value.
using Samples = std::map<std::string, double>;

// Keeps the labels as part of the key, exactly as printed, so a lookup must spell them in the same
// order and quoting. If a series appears twice, the later line replaces the earlier one.
Samples parseSamples(const std::string& text) {
    Samples samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with("#")) {
            continue;
        }
        // The value is what follows the last space, because a label value may itself contain
        // spaces. For "quillfern_installs 3" the space is at 18: the key is the first 18
        // characters and the value is 3. A line ending in a timestamp would have that read as its
        // value.
        const auto space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// A series that is not in the scrape reads as 0. That lets a difference work for a counter that
// first appears between two scrapes, but a check for 0 cannot tell an absent series from one
// standing at zero.
double value(const Samples& samples, const std::string& series) {
    const auto found = samples.find(series);
    return found == samples.end() ? 0 : found->second;
}

// The service with an admin token, its database in `files`.
struct MetricsService {
    // Members are initialised in this order and depend on it: tokenFile is built from files,
    // service is started with tokenFile, and client is destroyed before the service it talks to.
    // The reference means that the ServiceFiles must outlive this object.
    const ServiceFiles& files;
    std::string tokenFile = files.dir() + "/token";
    ServiceProcess service;
    HttpsClient client{files.caFile()};

    explicit MetricsService(const ServiceFiles& files, ServiceLaunch launch = {})
        : files(files), service(start(files, tokenFile, launch)) {}

    // Static because it runs while the service member is still being initialised. The launch is
    // taken by value, so the changes below stay out of the caller's copy.
    static ServiceProcess start(const ServiceFiles& files, const std::string& tokenFile,
                                ServiceLaunch launch) {
        // The temporary stream is closed at the end of this statement, so the token is on disk
        // before the process starts.
        std::ofstream(tokenFile) << kToken << "\n";
        // Only an empty database is filled in, which leaves a test free to pass one of its own, as
        // the failed commit test does.
        if (launch.database.empty()) {
            launch.database = files.databaseUrl();
        }
        // Appended, so that options the test passed in extraArgs are kept.
        launch.extraArgs.insert(launch.extraArgs.end(), {"--admin-token-file", tokenFile});
        return ServiceProcess(files, launch);
    }

    std::string scrapeText() {
        const HttpAnswer answer = client.get(service.adminUrl("/metrics"),
                                             {std::string("Authorization: Bearer ") + kToken});
        // EXPECT rather than ASSERT, since ASSERT can only be used in a function that returns
        // void. After a failure the body is still returned and parsed.
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(answer.header("content-type").starts_with("text/plain; version=0.0.4"))
            << answer.header("content-type");
        return answer.body;
    }
    Samples scrape() { return parseSamples(scrapeText()); }

    // The device id is derived from the name, so reporting the same name again is a repeat and not
    // a new device. Returns the HTTP status and leaves the judgement to the test.
    long report(const std::string& device) {
        ReportFields fields;
        fields.deviceId = deviceIdOf(device);
        return client.post(service.publicUrl("/api/api/download-check"), reportJson(fields)).status;
    }
    // Well-formed JSON whose BundleId is a number; the tests expect it to be answered 400.
    long invalidReport() {
        return client.post(service.publicUrl("/api/api/download-check"), "{\"BundleId\":1}").status;
    }
};

// 3 new devices, 2 repeats and 2 invalid reports: the counters move by
// exactly these, and the histograms hold the 5 stored reports.
TEST(MetricsTest, CountersMoveByWhatWasSent) {
    ServiceFiles files;
    MetricsService m(files);
    // The baseline has to be taken before the first report, and this scrape is itself a request
    // that the second one will show.
    const Samples before = m.scrape();
    // The first a, b and c are new and the second a and b are repeats, which gives the 3 and 2
    // expected below.
    for (const char* device : {"a", "b", "c", "a", "b"}) {
        ASSERT_EQ(m.report(device), 200);
    }
    ASSERT_EQ(m.invalidReport(), 400);
    ASSERT_EQ(m.invalidReport(), 400);
    const Samples after = m.scrape();
    const auto delta = [&](const std::string& series) {
        return value(after, series) - value(before, series);
    };
    // The sum of group sizes is 5 however the reports were grouped, since each stored report
    // belongs to one group.
    const std::vector<std::pair<std::string, double>> expected = {
        {R"(quillfern_reports_answered_total{code="200"})", 5},
        {R"(quillfern_reports_answered_total{code="400"})", 2},
        {R"(quillfern_reports_stored_total{kind="new"})", 3},
        {R"(quillfern_reports_stored_total{kind="repeat"})", 2},
        {R"(quillfern_refusals_total{reason="invalid_report"})", 2},
        {R"(quillfern_http_responses_total{code="200",listener="public"})", 5},
        {R"(quillfern_http_responses_total{code="400",listener="public"})", 2},
        {"quillfern_commit_group_reports_sum", 5},
        {"quillfern_installs", 3},
        // The first scrape was answered 200 before the second one counted.
        {R"(quillfern_http_responses_total{code="200",listener="admin"})", 1},
    };
    for (const auto& [series, moved] : expected) {
        EXPECT_EQ(delta(series), moved) << series;
    }
    // One commit per group: as many commit times as group sizes.
    EXPECT_EQ(delta("quillfern_commit_duration_seconds_count"),
              delta("quillfern_commit_group_reports_count"));
    // How the five reports fall into groups is left open, so only a lower bound is checked.
    // Without it the comparison above would also pass with 0 on both sides.
    EXPECT_GE(delta("quillfern_commit_group_reports_count"), 1);
    EXPECT_EQ(value(after, R"(quillfern_tls_handshakes_total{listener="public",result="ok"})"),
              1);  // one kept-alive connection
    // A current level and not a total: it is 1 because m.client still holds its public connection
    // while the admin listener is scraped.
    EXPECT_EQ(value(after, R"(quillfern_open_connections{listener="public"})"), 1);
    EXPECT_EQ(value(after, "quillfern_store_errors_total"), 0);
}

// The installs come from the store at start, not from a count per scrape:
// after a restart on the same database they are the devices stored before.
TEST(MetricsTest, InstallsAreCountedAtStartThenMoved) {
    ServiceFiles files;
    {
        MetricsService first(files);
        // Three reports but two devices, so a count of reports would give 3 where 2 is expected
        // after the restart.
        for (const char* device : {"a", "b", "a"}) {
            ASSERT_EQ(first.report(device), 200);
        }
        // The first process has to end before the second one opens the same database.
        EXPECT_EQ(first.service.stop(), 0);
    }
    MetricsService second(files);
    EXPECT_EQ(value(second.scrape(), "quillfern_installs"), 2);
    // Device c is new and takes the figure from 2 to 3; the report from a, stored before the
    // restart, must leave it there.
    ASSERT_EQ(second.report("c"), 200);
    ASSERT_EQ(second.report("a"), 200);
    EXPECT_EQ(value(second.scrape(), "quillfern_installs"), 3);
}

// A commit that fails: a store error, a 503 answer and its refusal.
TEST(MetricsTest, FailedCommitsAreStoreErrors) {
    ServiceFiles files;
    MetricsService m(files, readOnlyDatabase(files));
    ASSERT_EQ(m.report("a"), 503);
    const Samples after = m.scrape();
    // No baseline is needed here: the service is new and has received a single report.
    EXPECT_EQ(value(after, R"(quillfern_store_errors_total{operation="commit"})"), 1);
    EXPECT_EQ(value(after, R"(quillfern_reports_answered_total{code="503"})"), 1);
    EXPECT_EQ(value(after, R"(quillfern_refusals_total{reason="store_unavailable"})"), 1);
    // The report reached the service but was not committed, so it must not count as stored.
    EXPECT_EQ(value(after, R"(quillfern_reports_stored_total{kind="new"})"), 0);
}

// A connection closed by the per-address budget is a refusal with its
// reason.
TEST(MetricsTest, ConnectionsClosedByTheAddressBudget) {
    ServiceFiles files;
    // With a limit of 1, the connection opened by the next report uses up the whole budget of this
    // address.
    MetricsService m(files, {.extraArgs = {"--max-connections-per-address", "1"}});
    ASSERT_EQ(m.report("a"), 200);  // m.client keeps its one connection open
    HttpsClient second(files.caFile());
    // The connection is closed without an HTTP answer, so the client throws and there is no status
    // to compare.
    EXPECT_THROW(second.get(m.service.publicUrl("/healthz")), std::runtime_error);
    EXPECT_EQ(value(m.scrape(), R"(quillfern_refusals_total{reason="connections_per_address"})"),
              1);
}

TEST(MetricsTest, FixedSeriesAndTheToken) {
    ServiceFiles files;
    MetricsService m(files);
    const Samples samples = m.scrape();
    // Taken after the scrape and in seconds since the epoch, the unit of the metric, so the start
    // time cannot lie after it.
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The start must fall within the last 300 seconds. An absent series reads as 0 and fails here,
    // and a value in milliseconds would fail the upper bound.
    EXPECT_GT(value(samples, "process_start_time_seconds"), now - 300);
    EXPECT_LE(value(samples, "process_start_time_seconds"), now);
    EXPECT_EQ(value(samples, std::string("quillfern_build_info{version=\"") +
                                 QUILLFERN_SERVICE_VERSION + "\"}"),
              1);
    // Behind the admin token like the rest of the admin listener.
    EXPECT_EQ(m.client.get(m.service.adminUrl("/metrics")).status, 401);
    EXPECT_EQ(m.client.get(m.service.adminUrl("/metrics"), {"Authorization: Bearer wrong"}).status,
              401);
}

TEST(MetricsTest, PromtoolAcceptsTheText) {
    ServiceFiles files;
    MetricsService m(files);
    // One accepted and one refused report, so that the checked text covers series of both
    // outcomes.
    ASSERT_EQ(m.report("a"), 200);
    ASSERT_EQ(m.invalidReport(), 400);
    const std::string file = m.files.dir() + "/metrics.txt";
    std::ofstream(file) << m.scrapeText();
    // The operand after the command string becomes $0, so the path reaches the shell as data and
    // needs no quoting of its own. promtool reads the metrics from standard input, and exec makes
    // its exit code the one that is returned.
    const ProcessResult result =
        runProcess("/bin/sh", {"-c", "exec promtool check metrics < \"$0\"", file});
    ASSERT_TRUE(result.exitCode.has_value());
    EXPECT_EQ(*result.exitCode, 0) << result.out << result.err;
    // promtool can also print advice on names and help texts, so silence is required besides exit
    // code 0.
    EXPECT_EQ(result.out + result.err, "");
}

// A port that was free a moment ago, for a program that cannot report the
// one it bound.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port; getsockname then reads
    // back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // If socket() failed, fd is -1 and bind fails too, so this one check covers all three calls.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    // The port is stored in network byte order. Port 8080 is the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    return ntohs(address.sin_port);
}

// Prometheus as a child process, scraping the admin listener every second
// over HTTPS with the token file; stopped with SIGTERM.
class PrometheusServer {
  public:
    PrometheusServer(const ServiceFiles& files, const std::string& tokenFile,
                     std::uint16_t adminPort)
        : port_(freeLoopbackPort()) {
        const std::string config = dir_.path() + "/prometheus.yml";
        std::ofstream(config) << "global:\n"
                              << "  scrape_interval: 1s\n"
                              << "scrape_configs:\n"
                              << "  - job_name: quillfern\n"
                              << "    scheme: https\n"
                              << "    authorization:\n"
                              << "      credentials_file: " << tokenFile << "\n"
                              << "    tls_config:\n"
                              << "      ca_file: " << files.caFile() << "\n"
                              << "    static_configs:\n"
                              << "      - targets: ['127.0.0.1:" << adminPort << "']\n";
        // execv does not search PATH, so the program is given by its full path.
        std::vector<std::string> args = {"/usr/bin/prometheus", "--config.file=" + config,
                                         "--storage.tsdb.path=" + dir_.path() + "/data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                         "--log.level=warn"};
        // These pointers refer to the strings in args, so args must be complete before this loop
        // and stay unchanged until execv.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        const std::string log = dir_.path() + "/prometheus.log";
        // Strings and argv are built before the fork, so the child makes only plain system calls
        // before execv replaces it.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Output and errors share this one file, which log() reads back when the test fails.
            const int fd = ::open(log.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~PrometheusServer() {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process this user
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // Waiting reaps the child and makes sure that it has stopped writing before dir_ is
            // destroyed, which happens after this body.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would signal and wait for it.
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string log() const {
        std::ifstream file(dir_.path() + "/prometheus.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

  private:
    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

// Percent-encodes each byte outside letters, digits and "_-.": "by (code)" becomes
// "by%20%28code%29". The loop variable is unsigned because isalnum is undefined for negative
// values and a sign-extended byte would print more than two digits.
std::string urlEncode(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

// A real Prometheus server scrapes the service and a PromQL query through
// its HTTP API gives the reports the test sent, by status.
TEST(MetricsTest, PrometheusScrapeSeesTheReportsByStatus) {
    ServiceFiles files;
    MetricsService m(files);
    for (const char* device : {"a", "b", "c", "a"}) {
        ASSERT_EQ(m.report(device), 200);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m.invalidReport(), 400);
    }
    // Declared after m, so Prometheus is stopped before the service it scrapes.
    PrometheusServer prometheus(m.files, m.tokenFile, m.service.adminPort());
    HttpsClient client(m.files.caFile());
    const std::string query = prometheus.url(
        "/api/v1/query?query=" + urlEncode("sum by (code) (quillfern_reports_answered_total)"));
    // Every report was answered before Prometheus started: its first scrape
    // holds them all. Wait for that scrape.
    std::map<std::string, std::string> byCode;
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Before the first scrape is stored the query succeeds with an empty result, so the loop waits
    // for a series and not just for status 200.
    while (byCode.empty() && std::chrono::steady_clock::now() < deadline) {
        HttpAnswer answer;
        try {
            answer = client.get(query);
        } catch (const std::exception&) {
            // Not listening yet.
        }
        last = answer.body;
        if (answer.status == 200) {
            const json parsed = json::parse(answer.body);
            for (const auto& series : parsed.at("data").at("result")) {
                // A sample is a pair of timestamp and value, with the value sent as a string;
                // hence index 1 and the text "4" in the final comparison.
                byCode[series.at("metric").at("code").get<std::string>()] =
                    series.at("value").at(1).get<std::string>();
            }
        }
        if (byCode.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    // On a timeout, gather what Prometheus says about its target and its own log, since the empty
    // result alone does not tell why no scrape arrived.
    if (byCode.empty()) {
        std::string targets;
        try {
            targets = client.get(prometheus.url("/api/v1/targets")).body;
        } catch (const std::exception& e) {
            targets = e.what();
        }
        FAIL() << "no scrape seen; last answer: " << last << "\ntargets: " << targets << "\nlog:\n"
               << prometheus.log();
    }
    EXPECT_EQ(byCode, (std::map<std::string, std::string>{{"200", "4"}, {"400", "3"}}));
    // Prometheus sets "up" to 1 for a target whose last scrape succeeded. One target is
    // configured, so the first result is the service.
    const HttpAnswer up = client.get(prometheus.url("/api/v1/query?query=up"));
    EXPECT_EQ(json::parse(up.body).at("data").at("result").at(0).at("value").at(1), "1") << up.body;
}

}  // namespace
}  // namespace quillfern::testing
