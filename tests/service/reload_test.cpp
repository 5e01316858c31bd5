// SIGHUP: a renewed certificate is served to new connections while open
// ones go on, a broken one keeps the old with one log line, and a changed
// token file takes effect; the certificate pair and the token file are
// applied or kept each on its own.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "service/service_harness.h"
#include "support/cases.h"
#include "support/test_ca.h"

namespace quillfern::testing {
namespace {

namespace asio = boost::asio;
using quillfern::testing::PrintTo;

// Replaces `path` whole, as a renewal tool does (a new file renamed over).
void replaceFile(const std::string& path, const std::string& text) {
    const std::string next = path + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(next, path);
}

// The first certificate of a PEM text, as DER, to compare.
std::string derOf(const std::string& pem) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) {
        throw std::runtime_error("no certificate in the PEM text");
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
}

// The certificate a fresh handshake with the public listener gets, as DER.
std::string servedCertificate(const ServiceFiles& files, std::uint16_t port) {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(files.caFile());
    tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
    static char host[] = "localhost";
    SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, host);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(asio::ssl::stream_base::client);
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        SSL_get1_peer_certificate(stream.native_handle()), X509_free);
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    boost::system::error_code ignored;
    stream.shutdown(ignored);
    return out;
}

std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

constexpr const char* kRenewed = "reload: new connections use the certificate";
constexpr const char* kKept = "reload: kept the certificate in use";

// A renewal: the new certificate in a fresh handshake, and a connection
// kept alive from before still answered on the same connection.
TEST(ReloadTest, RenewedCertificateServesNewConnectionsWhileOpenOnesGoOn) {
    ServiceFiles files;
    ServiceProcess service(files, {.database = files.databaseUrl()});
    const std::string oldCert = derOf(readText(files.certFile()));
    ASSERT_EQ(servedCertificate(files, service.publicPort()), oldCert);

    HttpsClient keptAlive(files.caFile());
    ASSERT_EQ(keptAlive.get(service.publicUrl("/healthz")).status, 200);
    ASSERT_EQ(keptAlive.connectionsOpened(), 1);

    const TestIdentity renewed = files.ca().issueServerIdentity({"localhost"});
    replaceFile(files.keyFile(), renewed.privateKeyPem);
    replaceFile(files.certFile(), renewed.certificatePem);
    service.signal(SIGHUP);
    ASSERT_TRUE(service.waitForErr(kRenewed)) << service.err();

    EXPECT_EQ(servedCertificate(files, service.publicPort()), derOf(renewed.certificatePem));
    EXPECT_NE(derOf(renewed.certificatePem), oldCert);
    EXPECT_EQ(keptAlive.get(service.publicUrl("/healthz")).status, 200);
    EXPECT_EQ(keptAlive.connectionsOpened(), 1) << "the open connection was closed";
    EXPECT_EQ(service.stop(), 0) << service.err();
}

struct BrokenCase {
    const char* name;
    // Done to the certificate pair before SIGHUP.
    void (*breakPair)(const ServiceFiles& files);
};

class BrokenCertificateTest : public ::testing::TestWithParam<BrokenCase> {};

// The old certificate stays in force, and one line says why.
TEST_P(BrokenCertificateTest, KeepsTheOldOneAndLogsOneLine) {
    ServiceFiles files;
    ServiceProcess service(files, {.database = files.databaseUrl()});
    const std::string oldCert = derOf(readText(files.certFile()));
    GetParam().breakPair(files);
    service.signal(SIGHUP);
    ASSERT_TRUE(service.waitForErr(kKept)) << service.err();
    const std::string err = service.err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(servedCertificate(files, service.publicPort()), oldCert);
    HttpsClient client(files.caFile());
    EXPECT_EQ(client.get(service.publicUrl("/healthz")).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenCertificateTest,
    ::testing::Values(BrokenCase{.name = "not_pem",
                                 .breakPair =
                                     [](const ServiceFiles& files) {
                                         replaceFile(files.certFile(), "not a certificate\n");
                                     }},
                      BrokenCase{.name = "certificate_gone",
                                 .breakPair =
                                     [](const ServiceFiles& files) {
                                         std::filesystem::remove(files.certFile());
                                     }},
                      // Half a renewal: the new certificate beside the old key.
                      BrokenCase{
                          .name = "key_of_another_certificate",
                          .breakPair =
                              [](const ServiceFiles& files) {
                                  replaceFile(
                                      files.certFile(),
                                      files.ca().issueServerIdentity({"localhost"}).certificatePem);
                              }},
                      BrokenCase{.name = "key_cut_short",
                                 .breakPair =
                                     [](const ServiceFiles& files) {
                                         const std::string key = readText(files.keyFile());
                                         replaceFile(files.keyFile(),
                                                     key.substr(0, key.size() / 2));
                                     }}),
    testing::CaseName());

// A changed token file takes effect at the next request; a broken one keeps
// the tokens in force while a good certificate pair beside it is applied.
TEST(ReloadTest, TokenFileAndCertificateEachOnTheirOwn) {
    ServiceFiles files;
    const std::string tokenFile = files.dir() + "/token";
    std::ofstream(tokenFile) << "first-token\n";
    ServiceProcess service(
        files, {.database = files.databaseUrl(), .extraArgs = {"--admin-token-file", tokenFile}});
    HttpsClient client(files.caFile());
    const auto stats = [&](const std::string& token) {
        return client.get(service.adminUrl("/api/stats"), {"Authorization: Bearer " + token})
            .status;
    };
    ASSERT_EQ(stats("first-token"), 200);

    replaceFile(tokenFile, "read second-token\n");
    service.signal(SIGHUP);
    ASSERT_TRUE(service.waitForErr("reload: 1 admin token(s) from")) << service.err();
    EXPECT_EQ(stats("second-token"), 200);
    EXPECT_EQ(stats("first-token"), 401);

    // A token file with no token and a renewed pair: the pair is applied.
    const TestIdentity renewed = files.ca().issueServerIdentity({"localhost"});
    replaceFile(files.keyFile(), renewed.privateKeyPem);
    replaceFile(files.certFile(), renewed.certificatePem);
    replaceFile(tokenFile, "\n");
    service.signal(SIGHUP);
    ASSERT_TRUE(service.waitForErr("reload: kept the admin tokens in use")) << service.err();
    ASSERT_TRUE(service.waitForErr(kRenewed, 2)) << service.err();
    EXPECT_EQ(servedCertificate(files, service.publicPort()), derOf(renewed.certificatePem));
    HttpsClient fresh(files.caFile());
    // The wrong token above delays this address; wait that out.
    long status = 429;
    for (int i = 0; i < 10 && status == 429; ++i) {
        status = fresh.get(service.adminUrl("/api/stats"), {"Authorization: Bearer second-token"})
                     .status;
        if (status == 429) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(service.err().find("second-token"), std::string::npos) << "a token was logged";
    EXPECT_EQ(service.stop(), 0) << service.err();
}

}  // namespace
}  // namespace quillfern::testing
