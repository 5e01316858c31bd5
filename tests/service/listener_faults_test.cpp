// Listeners under accept(2) and SSL_new failures, made by a preloaded shim
// (listener_shim.cpp): a failure ends the connection it hit, never the
// listener; a listener that keeps failing makes /healthz say 503 and then
// ends the process with status 1 and a logged reason, for its supervisor to
// start it again. Plain build only: a preloaded library and the sanitizers'
// runtimes do not mix.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/service_harness.h"
#include "service/tls_client.h"

namespace quillfern::testing {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr seconds kAnswerLimit{15};
constexpr const char* kReportPath = "/api/api/download-check";

// A service with the shim preloaded, and the shim's control file.
class ShimmedService {
  public:
    explicit ShimmedService(const std::string& rules = "")
        : control_(files_.dir() + "/shim-control") {
        write(rules);
        service_ = std::make_unique<ServiceProcess>(
            files_, ServiceLaunch{.database = files_.databaseUrl(),
                                  .environment = {{"LD_PRELOAD", QUILLFERN_LISTENER_SHIM},
                                                  {"QUILLFERN_SHIM_CONTROL", control_}}});
    }
    void write(const std::string& rules) const { std::ofstream(control_) << rules; }
    ServiceProcess& service() { return *service_; }
    const ServiceFiles& files() const { return files_; }

    // The status of a report sent on a new connection (0: none came).
    long report(const std::string& device) {
        HttpsClient client(files_.caFile());
        return client
            .post(service_->publicUrl(kReportPath), reportJson({.deviceId = deviceIdOf(device)}))
            .status;
    }
    long adminHealth() {
        HttpsClient client(files_.caFile());
        return client.get(service_->adminUrl("/healthz")).status;
    }

  private:
    ServiceFiles files_;
    std::string control_;
    std::unique_ptr<ServiceProcess> service_;
};

// Lines of the service's standard error that hold `text`.
std::vector<std::string> linesWith(const std::string& err, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// Every other SSL_new fails: the connection it was for is closed, a
// kept-alive connection and the next ones are served.
TEST(ListenerFaultTest, FailedTlsSetUpEndsOnlyItsConnection) {
    ShimmedService shimmed("ssl_new every 2\n");
    auto& service = shimmed.service();
    TlsClient kept(service.publicPort(), shimmed.files().caFile());  // SSL_new 1
    ASSERT_TRUE(kept.handshake(kAnswerLimit));
    ASSERT_TRUE(kept.get("/healthz"));
    ASSERT_EQ(kept.readAnswer(kAnswerLimit), 200);

    TlsClient failed(service.publicPort(), shimmed.files().caFile());  // SSL_new 2
    EXPECT_TRUE(failed.closedBeforeHandshake(kAnswerLimit));

    ASSERT_TRUE(kept.get("/healthz"));
    EXPECT_EQ(kept.readAnswer(kAnswerLimit), 200);
    EXPECT_EQ(shimmed.report("AFTER-TLS-FAILURE"), 200);  // SSL_new 3
    EXPECT_EQ(linesWith(service.err(), "event=tls_setup_failed listener=public").size(), 1U)
        << service.err();
    EXPECT_EQ(service.stop(), 0) << service.err();
}

// Every other accept fails: each report is still taken, /healthz says 200,
// and the failures are logged at most once a second after a burst of two.
TEST(ListenerFaultTest, AcceptFailingSomeOfTheTimeKeepsServing) {
    ShimmedService shimmed("accept every 2\n");
    const auto start = steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(shimmed.report("SOMETIMES-" + std::to_string(i)), 200) << i;
    }
    EXPECT_EQ(shimmed.adminHealth(), 200);
    const auto elapsed = std::chrono::duration_cast<seconds>(steady_clock::now() - start);
    auto& service = shimmed.service();
    const auto lines = linesWith(service.err(), "event=accept_failed listener=public");
    EXPECT_GE(lines.size(), 1U);
    EXPECT_LE(lines.size(), static_cast<std::size_t>(elapsed.count()) + 2) << service.err();
    EXPECT_EQ(service.stop(), 0) << service.err();
}

// Every accept of the public listener fails while a client waits: /healthz
// on the admin listener turns 503 after 5 s, and after 30 s the service
// logs why and exits with 1, having logged the failures once a second (after
// a burst of two) with the count of those held back.
TEST(ListenerFaultTest, AcceptFailingAlwaysEndsTheProcess) {
    ShimmedService shimmed;
    auto& service = shimmed.service();
    ASSERT_EQ(shimmed.adminHealth(), 200);
    shimmed.write("accept always " + std::to_string(service.publicPort()) + "\n");
    const auto start = steady_clock::now();
    TlsClient waiting(service.publicPort(), shimmed.files().caFile());

    long health = 200;
    while (health == 200 && steady_clock::now() - start < seconds(20)) {
        health = shimmed.adminHealth();
    }
    EXPECT_EQ(health, 503);
    EXPECT_EQ(service.waitForExit(seconds(60)), 1) << service.err();
    const auto elapsed = std::chrono::duration_cast<seconds>(steady_clock::now() - start);
    const std::string err = service.err();
    EXPECT_EQ(linesWith(err, "the public listener: it has taken no connection for ").size(), 1U)
        << err;
    const auto failures = linesWith(err, "event=accept_failed listener=public");
    EXPECT_LE(failures.size(), static_cast<std::size_t>(elapsed.count()) + 2) << err;
    EXPECT_FALSE(linesWith(err,
                           "event=accept_failed listener=public error=\"Too many open files\" "
                           "repeated=")
                     .empty())
        << err;
}

// An accept error that does not pass (EINVAL) ends the accept loop: the
// service logs it and exits with 1 rather than live on without a listener.
TEST(ListenerFaultTest, EndedAcceptLoopEndsTheProcess) {
    ShimmedService shimmed;
    auto& service = shimmed.service();
    shimmed.write("accept errno 22 " + std::to_string(service.publicPort()) + "\n");
    TlsClient waiting(service.publicPort(), shimmed.files().caFile());
    EXPECT_EQ(service.waitForExit(kAnswerLimit), 1) << service.err();
    EXPECT_FALSE(linesWith(service.err(), "the public listener stopped accepting").empty())
        << service.err();
}

// Every SSL_new fails while clients keep coming: no connection is taken, and
// the service exits with 1 after 30 s.
TEST(ListenerFaultTest, TlsSetUpFailingAlwaysEndsTheProcess) {
    ShimmedService shimmed("ssl_new always\n");
    auto& service = shimmed.service();
    std::atomic<bool> done{false};
    std::thread clients([&] {
        while (!done) {
            try {
                TlsClient client(service.publicPort(), shimmed.files().caFile());
                client.closedBeforeHandshake(seconds(1));
            } catch (const std::exception&) {
                // The service has gone.
                return;
            }
        }
    });
    const auto status = service.waitForExit(seconds(60));
    done = true;
    clients.join();
    EXPECT_EQ(status, 1) << service.err();
    EXPECT_FALSE(
        linesWith(service.err(), "the public listener: it has taken no connection for ").empty())
        << service.err();
}

}  // namespace
}  // namespace quillfern::testing
