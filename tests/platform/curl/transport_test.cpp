// The URL session's failures of transport, trust taken from the environment,
// and proxies.
#include <gtest/gtest.h>

#include "platform/curl/url_session_fixture.h"
#include "support/cases.h"

namespace quillfern::url_session_tests {
namespace {

using testing::PrintTo;

// ---- Transport failures ----

enum class Trust { ServiceCA, OtherCA, SystemStore };

// One row of the transport table. Each row pairs a way of failing with the single error code the
// session must report for it.
struct TransportCase {
    const char* name;
    HandshakeBehavior handshake;
    Trust trust;
    // Names in the service's certificate.
    std::vector<std::string> certificateHosts;
    // In seconds. The 20 second rows must fail on their own well before the limit, and only the
    // row with the silent handshake uses 0.5, because there the timeout itself is the expected
    // result.
    double timeout;
    std::int64_t code;
};

// The fixture's own service_ runs too, but these tests start a second service, since certificate
// names and handshake behaviour are fixed by the options it is built with.
class TransportTest : public URLSessionTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(TransportTest, FailsWithThePlatformError) {
    const TransportCase& c = GetParam();
    TrackingServiceOptions options;
    options.hostNames = c.certificateHosts;
    options.handshake = c.handshake;
    TrackingService service(options);
    // An authority that did not issue the service's certificate. It is declared at test scope so
    // that it is still there when the handshake takes place.
    TestCertificateAuthority otherAuthority;
    CurlURLSession::Options sessionOptions;
    if (c.trust == Trust::OtherCA) {
        sessionOptions.caFile = otherAuthority.certificateFile();
    } else if (c.trust == Trust::SystemStore) {
        // This replaces the whole options object, so it has to come before the connect-to entry is
        // appended below; the other way round the mapping would be lost.
        sessionOptions = CurlURLSession::Options::fromEnvironment();
    }
    std::unique_ptr<CurlURLSession> session;
    if (c.trust == Trust::ServiceCA) {
        session = mappedSession(service);
    } else {
        // The same mapping that mappedSession adds. That helper is not used here because it fills
        // an unset caFile with the service's CA, which would make the SystemStore row trust the
        // service.
        sessionOptions.connectTo.push_back("::127.0.0.1:" + std::to_string(service.port()));
        session = std::make_unique<CurlURLSession>(sessionOptions);
    }
    const std::string url = serviceURL("/api/api/download-check");
    // fetch waits up to 30 seconds, longer than the longest timeout in the table, so a request
    // that wrongly runs into its timeout shows up as a wrong code and not as a missing answer.
    Outcome outcome = fetch(*session, makeRequest(url, "POST", "{}", c.timeout));
    expectURLError(outcome, c.code, url);
    // A certificate that is not trusted never gets as far as a request.
    if (c.code == platform::NSURLErrorServerCertificateUntrusted) {
        EXPECT_EQ(service.requestCount(), 0u);
    }
}

// Each row leaves one thing to fail. The first two present the right host name from an issuer the
// session does not know. The third trusts the issuer, but the certificate names another host, and
// that must give the same code. The last two have matching trust and names, so only the handshake
// behaviour can cause the error.
INSTANTIATE_TEST_SUITE_P(
    Transport, TransportTest,
    ::testing::Values(TransportCase{.name = "UntrustedIssuer",
                                    .handshake = HandshakeBehavior::Complete,
                                    .trust = Trust::OtherCA,
                                    .certificateHosts = {kServiceHost},
                                    .timeout = 20,
                                    .code = platform::NSURLErrorServerCertificateUntrusted},
                      TransportCase{.name = "NotInSystemStore",
                                    .handshake = HandshakeBehavior::Complete,
                                    .trust = Trust::SystemStore,
                                    .certificateHosts = {kServiceHost},
                                    .timeout = 20,
                                    .code = platform::NSURLErrorServerCertificateUntrusted},
                      TransportCase{.name = "CertificateForAnotherHost",
                                    .handshake = HandshakeBehavior::Complete,
                                    .trust = Trust::ServiceCA,
                                    .certificateHosts = {"elsewhere.quillfern.invalid"},
                                    .timeout = 20,
                                    .code = platform::NSURLErrorServerCertificateUntrusted},
                      TransportCase{.name = "ClosedDuringHandshake",
                                    .handshake = HandshakeBehavior::CloseDuringHandshake,
                                    .trust = Trust::ServiceCA,
                                    .certificateHosts = {kServiceHost},
                                    .timeout = 20,
                                    .code = platform::NSURLErrorSecureConnectionFailed},
                      TransportCase{.name = "SilentDuringHandshake",
                                    .handshake = HandshakeBehavior::Stall,
                                    .trust = Trust::ServiceCA,
                                    .certificateHosts = {kServiceHost},
                                    .timeout = 0.5,
                                    .code = platform::NSURLErrorTimedOut}),
    testing::CaseName());

// A port on 127.0.0.1 that refuses connections while the object lives: bound,
// never listening.
class RefusingPort {
  public:
    // Port 0, left by the zeroed address, lets the kernel choose a free port. Because the socket
    // stays bound, no other process can start listening there during the test, and without
    // listen() a connection attempt is refused.
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind");
        }
        socklen_t length = sizeof address;
        // The chosen port is known only after bind, so it is read back here. It arrives in network
        // byte order, hence ntohs.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // Gives the port back, so the object has to outlive the request that expects a refusal.
    ~RefusingPort() { close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(URLSessionTest, ConnectionRefused) {
    RefusingPort refusing;
    // No connect-to mapping here: it would redirect the request to the running service. The CA has
    // no influence on the result, since the connection fails before TLS begins.
    CurlURLSession session(trusting(service_.caFile()));
    const std::string url = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    expectURLError(fetch(session, makeRequest(url)), platform::NSURLErrorCannotConnectToHost, url);
}

// A name no resolver can look up: its first label is longer than DNS allows
// (63 octets), so the lookup fails on this machine and no query leaves it.
const std::string kUnresolvableHost = std::string(64, 'n') + ".quillfern.invalid";

TEST_F(URLSessionTest, UnknownHost) {
    CurlURLSession session(trusting(service_.caFile()));
    const std::string url = "https://" + kUnresolvableHost + "/api/api/download-check";
    // With a 60 second timeout, beyond the 30 seconds fetch waits, the error can only come from
    // the failed lookup.
    expectURLError(fetch(session, makeRequest(url, "POST", "{}", 60)),
                   platform::NSURLErrorCannotFindHost, url);
}

TEST_F(URLSessionTest, PlainHTTPIsRefused) {
    // The mapping makes the host reachable, so the error cannot stem from a name that does not
    // resolve. The test pins down the error domain but leaves the code open.
    auto session = mappedSession();
    const std::string url = "http://" + std::string(kServiceHost) + "/";
    Outcome outcome = fetch(*session, makeRequest(url));
    EXPECT_EQ(outcome.body, nullptr);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain(), platform::NSURLErrorDomain);
    EXPECT_EQ(service_.requestCount(), 0u);
}

// ---- Trust from the environment ----

// A folder in OpenSSL's hashed layout holding `pem`.
std::string hashedFolderWith(const std::string& folder, const std::string& pem) {
    // The BIO reads straight from the memory of pem without copying it, so pem must stay unchanged
    // until the certificate has been parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    char name[16];
    // OpenSSL finds a CA in a folder by file name: the subject hash as eight hex digits, a dot and
    // a counter for equal hashes. A hash of 0x1a2b gives "00001a2b.0". That takes 11 bytes with
    // the terminator and fits the buffer.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the folder is handed to a session.
    std::ofstream(folder + "/" + name) << pem;
    return folder;
}

// trustService chooses whose CA the variable leads to: that of the service or an unrelated one.
struct EnvironmentTrustCase {
    const char* name;
    const char* variable;
    bool trustService;
    bool succeeds;
};

class EnvironmentTrustTest : public URLSessionTest,
                             public ::testing::WithParamInterface<EnvironmentTrustCase> {};

TEST_P(EnvironmentTrustTest, ReplacesTheSystemStore) {
    const EnvironmentTrustCase& c = GetParam();
    TestCertificateAuthority other;
    // Kept for the whole test, because OpenSSL searches a certificate folder during the handshake,
    // after the inner block has ended.
    testing::TempDir folder;
    const std::string pem = c.trustService ? service_.caPem() : other.certificatePem();
    // Compared as a std::string because == on two char pointers would compare addresses.
    // SSL_CERT_FILE takes the path of a PEM file, SSL_CERT_DIR a folder in hashed layout.
    const std::string value = std::string(c.variable) == "SSL_CERT_FILE"
                                  ? (c.trustService ? service_.caFile() : other.certificateFile())
                                  : hashedFolderWith(folder.path(), pem);
    std::unique_ptr<CurlURLSession> session;
    {
        // Both variables start out removed, so a value inherited from the machine cannot decide
        // the result; the next line then sets the one under test.
        std::map<std::string, std::optional<std::string>> variables = {
            {"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
        variables[c.variable] = value;
        ScopedEnvironment environment(variables);
        auto options = CurlURLSession::Options::fromEnvironment();
        // With SSL_CERT_DIR alone the file of the system store still counts;
        // it does not hold the test CA either way.
        options.connectTo.push_back("::127.0.0.1:" + std::to_string(service_.port()));
        // Options and session are both made while the variables are set. The fetch runs after the
        // block has restored them, so the session must have taken over its trust settings by now.
        session = std::make_unique<CurlURLSession>(options);
    }
    const std::string url = serviceURL("/");
    Outcome outcome = fetch(*session, makeRequest(url));
    if (c.succeeds) {
        ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        EXPECT_EQ(textOf(outcome.body), "{}");
    } else {
        expectURLError(outcome, platform::NSURLErrorServerCertificateUntrusted, url);
    }
}

// The rows that succeed show that the variable is read, since nothing else introduces the
// service's CA. The rows that fail show that certificates are still verified when the variable
// names a different CA.
INSTANTIATE_TEST_SUITE_P(Environment, EnvironmentTrustTest,
                         ::testing::Values(EnvironmentTrustCase{.name = "CertFileWithServiceCA",
                                                                .variable = "SSL_CERT_FILE",
                                                                .trustService = true,
                                                                .succeeds = true},
                                           EnvironmentTrustCase{.name = "CertFileWithOtherCA",
                                                                .variable = "SSL_CERT_FILE",
                                                                .trustService = false,
                                                                .succeeds = false},
                                           EnvironmentTrustCase{.name = "CertDirWithServiceCA",
                                                                .variable = "SSL_CERT_DIR",
                                                                .trustService = true,
                                                                .succeeds = true},
                                           EnvironmentTrustCase{.name = "CertDirWithOtherCA",
                                                                .variable = "SSL_CERT_DIR",
                                                                .trustService = false,
                                                                .succeeds = false}),
                         testing::CaseName());

// ---- Proxies from the environment ----

TEST_F(URLSessionTest, TunnelsThroughTheProxyOfHttpsProxy) {
    testing::ConnectProxy proxy(service_.port());
    std::unique_ptr<CurlURLSession> session;
    // The fixture has already removed the proxy variables, so this is the only one set. It stays
    // in force while the session is made and while the exchange runs.
    ScopedEnvironment environment({{"https_proxy", proxy.url()}});
    // No connect-to mapping: the name resolves nowhere, only the proxy reaches
    // the service.
    session = std::make_unique<CurlURLSession>(trusting(service_.caFile()));
    Outcome outcome =
        fetch(*session, makeRequest(serviceURL("/api/api/download-check"), "POST", "{}"));
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
    EXPECT_EQ(textOf(outcome.body), "{}");
    // The target carries the URL's host name and the default HTTPS port, not the loopback port,
    // which shows that the session left resolving the name to the proxy.
    EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>{std::string(kServiceHost) + ":443"});
    // Fatal on failure, because the next line indexes the first request.
    ASSERT_EQ(service_.requestCount(), 1u);
    EXPECT_EQ(service_.requests()[0].body, "{}");
}

TEST_F(URLSessionTest, NoProxyBypassesTheProxy) {
    testing::ConnectProxy proxy(service_.port());
    // The exempted name is one that cannot be resolved. A bypass therefore shows as a failed
    // lookup, while use of the proxy would leave an entry in connectTargets.
    ScopedEnvironment environment({{"https_proxy", proxy.url()}, {"no_proxy", kUnresolvableHost}});
    CurlURLSession session(trusting(service_.caFile()));
    const std::string url = serviceURL("/", kUnresolvableHost);
    expectURLError(fetch(session, makeRequest(url, "GET", std::nullopt, 60)),
                   platform::NSURLErrorCannotFindHost, url);
    EXPECT_TRUE(proxy.connectTargets().empty());
}

}  // namespace
}  // namespace quillfern::url_session_tests
