// Connections: the idle keep-alive timeout, the connection limit, and health
// checks answered while CSV exports stall. Real TLS clients on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/service_harness.h"
#include "service_store/legacy_schema.h"
#include "support/cases.h"

namespace quillfern::testing {
namespace {

using quillfern::testing::PrintTo;
using std::chrono::seconds;

// One TLS connection to the service, with OpenSSL's blocking calls, each
// read bounded so that a test fails instead of hanging.
class TlsClient {
  public:
    // Connects; the handshake is handshake()'s. `receiveBuffer` (bytes, 0:
    // the system's) keeps what the client accepts unread small.
    TlsClient(std::uint16_t port, const std::string& caFile, int receiveBuffer = 0)
        : context_(SSL_CTX_new(TLS_client_method())) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) != 1) {
            throw std::runtime_error("cannot connect to the service");
        }
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        SSL_set1_host(ssl_, "localhost");
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Whether the handshake ends within `limit`.
    bool handshake(seconds limit) {
        bound(limit);
        return SSL_connect(ssl_) == 1;
    }

    bool send(const std::string& bytes) {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }
    bool get(const std::string& target) {
        return send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }

    // One answer with a Content-Length body: its status, or nothing when the
    // connection ends or `limit` passes first.
    std::optional<int> readAnswer(seconds limit) {
        bound(limit);
        std::string got;
        for (;;) {
            const auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto field = got.find("Content-Length: ");
                if (field != std::string::npos && field < end) {
                    const std::size_t length = std::stoul(got.substr(field + 16));
                    if (got.size() >= end + 4 + length) {
                        return std::stoi(got.substr(9, 3));
                    }
                }
            }
            if (!readSome(got)) {
                return std::nullopt;
            }
        }
    }

    // Reads until at least `count` bytes have come; false when the
    // connection ends or `limit` passes first.
    bool readAtLeast(std::size_t count, seconds limit, std::string& got) {
        bound(limit);
        while (got.size() < count) {
            if (!readSome(got)) {
                return false;
            }
        }
        return true;
    }

    // Whether the service ends the connection within `limit`, sending
    // nothing more.
    bool endedByService(seconds limit) {
        bound(limit);
        errno = 0;
        char byte = 0;
        const int n = SSL_read(ssl_, &byte, 1);
        if (n > 0) {
            return false;
        }
        // Our own bound shows as a system call error with EAGAIN; the end
        // of the connection as a clean or an unexpected end of the stream.
        const int error = SSL_get_error(ssl_, n);
        return !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) &&
               error != SSL_ERROR_WANT_READ;
    }

  private:
    void bound(seconds limit) {
        timeval tv{static_cast<time_t>(limit.count()), 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool readSome(std::string& got) {
        char buffer[4096];
        errno = 0;
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

// Bounds on waiting for what must happen; far above what it takes.
constexpr seconds kAnswerLimit{15};

enum class Side { Public, Admin };

std::uint16_t portOf(const ServiceProcess& service, Side side) {
    return side == Side::Public ? service.publicPort() : service.adminPort();
}

struct ListenerCase {
    const char* name;
    Side side;
};

const auto kBothListeners = ::testing::Values(ListenerCase{.name = "Public", .side = Side::Public},
                                              ListenerCase{.name = "Admin", .side = Side::Admin});

class IdleTimeoutTest : public ::testing::TestWithParam<ListenerCase> {};

// A kept-alive connection that sends no next request is closed after
// --idle-timeout (1 s here, the default 30 s would outlast the bound).
TEST_P(IdleTimeoutTest, IdleConnectionIsClosed) {
    ServiceFiles files;
    ServiceProcess service(files,
                           {.database = files.databaseUrl(), .extraArgs = {"--idle-timeout", "1"}});
    TlsClient client(portOf(service, GetParam().side), files.caFile());
    ASSERT_TRUE(client.handshake(kAnswerLimit));
    ASSERT_TRUE(client.get("/healthz"));
    EXPECT_EQ(client.readAnswer(kAnswerLimit), 200);
    EXPECT_TRUE(client.endedByService(kAnswerLimit));
}

// The idle time restarts with each request: a client that sends every
// second keeps its connection for 6 s past a 4 s timeout (a 3 s margin for a
// loaded machine).
TEST_P(IdleTimeoutTest, EachRequestRestartsTheIdleTime) {
    ServiceFiles files;
    ServiceProcess service(files,
                           {.database = files.databaseUrl(), .extraArgs = {"--idle-timeout", "4"}});
    TlsClient client(portOf(service, GetParam().side), files.caFile());
    ASSERT_TRUE(client.handshake(kAnswerLimit));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(client.get("/healthz")) << "request " << i;
        ASSERT_EQ(client.readAnswer(kAnswerLimit), 200) << "request " << i;
        std::this_thread::sleep_for(seconds(1));
    }
}

INSTANTIATE_TEST_SUITE_P(Listeners, IdleTimeoutTest, kBothListeners, CaseName());

class ConnectionLimitTest : public ::testing::TestWithParam<ListenerCase> {};

// With --max-connections 2 and two connections open on the public listener,
// a third (on either listener) is not taken up; once one of the two closes,
// a new connection is served.
TEST_P(ConnectionLimitTest, ConnectionsBeyondTheLimitWait) {
    ServiceFiles files;
    ServiceProcess service(
        files, {.database = files.databaseUrl(), .extraArgs = {"--max-connections", "2"}});
    std::vector<std::unique_ptr<TlsClient>> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<TlsClient>(service.publicPort(), files.caFile()));
        ASSERT_TRUE(open.back()->handshake(kAnswerLimit));
        ASSERT_TRUE(open.back()->get("/healthz"));
        ASSERT_EQ(open.back()->readAnswer(kAnswerLimit), 200);
    }
    {
        // Its handshake would take milliseconds if it were accepted.
        TlsClient beyond(portOf(service, GetParam().side), files.caFile());
        EXPECT_FALSE(beyond.handshake(seconds(1)));
    }
    open.pop_back();
    TlsClient next(portOf(service, GetParam().side), files.caFile());
    ASSERT_TRUE(next.handshake(kAnswerLimit));
    ASSERT_TRUE(next.get("/healthz"));
    EXPECT_EQ(next.readAnswer(kAnswerLimit), 200);
    // The one still open was kept.
    ASSERT_TRUE(open.front()->get("/healthz"));
    EXPECT_EQ(open.front()->readAnswer(kAnswerLimit), 200);
}

INSTANTIATE_TEST_SUITE_P(Listeners, ConnectionLimitTest, kBothListeners, CaseName());

// Stores `count` devices with long names straight into a SQLite file of the
// 1.0.x schema, which the service upgrades, so that their CSV export is many
// megabytes: more than the socket buffers hold for a client that reads
// nothing.
void storeManyDevices(const ServiceFiles& files, int count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(files.database().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, legacy::kSqliteSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO installs VALUES ('org.example.App', ?1, 0, 0, 1,"
                                 " ?2, 'Version: 1.0', '12', '')",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::string appName(400, 'A');
    for (int i = 0; i < count; ++i) {
        const std::string device = "DEVICE-" + std::to_string(i);
        sqlite3_bind_text(insert, 1, device.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, appName.c_str(), -1, SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// CSV exports whose clients read nothing hold their producing threads; the
// health checks on both listeners and the stats are answered meanwhile.
TEST(BlockingWorkTest, StalledExportsDoNotStarveHealthChecks) {
    ServiceFiles files;
    storeManyDevices(files, 60000);  // about 27 MB of CSV
    ServiceProcess service(files, {.database = files.databaseUrl()});
    std::vector<std::unique_ptr<TlsClient>> exports;
    for (int i = 0; i < 3; ++i) {
        exports.push_back(std::make_unique<TlsClient>(service.adminPort(), files.caFile(), 4096));
        ASSERT_TRUE(exports.back()->handshake(kAnswerLimit));
        ASSERT_TRUE(exports.back()->get("/api/installs.csv"));
    }
    // The first two have started (their answers begin); the third may wait
    // for a thread.
    for (int i = 0; i < 2; ++i) {
        std::string start;
        ASSERT_TRUE(exports[i]->readAtLeast(12, kAnswerLimit, start));
        EXPECT_EQ(start.substr(0, 12), "HTTP/1.1 200") << start;
    }
    for (const auto& [side, target] : std::vector<std::pair<Side, std::string>>{
             {Side::Public, "/healthz"}, {Side::Admin, "/healthz"}, {Side::Admin, "/api/stats"}}) {
        TlsClient client(portOf(service, side), files.caFile());
        ASSERT_TRUE(client.handshake(kAnswerLimit)) << target;
        ASSERT_TRUE(client.get(target)) << target;
        // Less than the 30 s a stalled export takes to be cut off.
        EXPECT_EQ(client.readAnswer(seconds(10)), 200) << target;
    }
}

}  // namespace
}  // namespace quillfern::testing
