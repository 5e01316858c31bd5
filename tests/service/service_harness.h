// quillfern-service in a child process for the tests, with its own test CA,
// certificate and database folder, and an HTTPS client that trusts that CA.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/test_ca.h"

namespace quillfern::testing {

// A folder with a CA, a server certificate for localhost (and the loopback
// addresses) and its key, and room for databases.
class ServiceFiles {
  public:
    ServiceFiles();
    const std::string& dir() const { return dir_.path(); }
    const std::string& certFile() const { return certFile_; }
    const std::string& keyFile() const { return keyFile_; }
    const std::string& caFile() const { return ca_.certificateFile(); }
    // The CA that issued the certificate, for another one (a renewal).
    const TestCertificateAuthority& ca() const { return ca_; }
    std::string database(const std::string& name = "reports.db") const;
    std::string databaseUrl(const std::string& name = "reports.db") const {
        return "sqlite:" + database(name);
    }

  private:
    TempDir dir_;
    TestCertificateAuthority ca_;
    std::string certFile_;
    std::string keyFile_;
};

struct ServiceLaunch {
    std::string listen = "127.0.0.1:0";
    std::string database;  // a --database URL; none: the program's default
    std::vector<std::string> extraArgs;
    // When given, the arguments alone (no --listen, --tls-cert, --tls-key,
    // --database or extraArgs).
    std::optional<std::vector<std::string>> args;
    // Changes to the service's environment (nothing: remove the variable).
    std::map<std::string, std::optional<std::string>> environment;
    // File modes stop the service even when the tests run as root: it keeps
    // uid 0 (and so its folders) without CAP_DAC_OVERRIDE and
    // CAP_DAC_READ_SEARCH.
    bool fileModesBind = false;
    // The per-source limits (--rate-limit, --new-device-limit) at their
    // defaults; otherwise both are turned off, for tests that send many
    // reports from one loopback address.
    bool sourceLimits = false;
};

// Makes the database file and its -wal and -shm files writable again.
void makeWritable(const std::string& database);

// The service, started and ready: both "listening"/"admin" lines printed.
class ServiceProcess {
  public:
    // Throws std::runtime_error with why the service did not get ready (its
    // exit status or signal, or the wait that ran out) and its standard error.
    ServiceProcess(const ServiceFiles& files, ServiceLaunch launch);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::uint16_t publicPort() const { return publicPort_; }
    std::uint16_t adminPort() const { return adminPort_; }
    std::string publicUrl(const std::string& target) const;
    std::string adminUrl(const std::string& target) const;
    // Everything the service printed on standard output.
    const std::string& out() const { return out_; }

    // SIGTERM, then waits: the exit status (or 128 + signal).
    int stop();
    // Waits for the service to end by itself, at most `limit`: its exit
    // status (or 128 + signal), nothing when it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    // SIGKILL, then waits.
    void kill9();
    // Sends `signal` (SIGHUP: reload; SIGSTOP, SIGCONT) and returns at once.
    void signal(int signal) const;
    pid_t pid() const { return pid_; }
    std::string err() const;
    // Waits until standard error holds `text` `times` times; false after
    // `timeout`.
    bool waitForErr(const std::string& text, std::size_t times = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    std::string errFile_;
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string out_;
    std::uint16_t publicPort_ = 0;
    std::uint16_t adminPort_ = 0;
};

// Creates the database's schema with a first run of the service, then makes
// the file read-only for the next run, which file modes stop even as root:
// its commits fail.
ServiceLaunch readOnlyDatabase(const ServiceFiles& files);

// The service's program.
std::string serviceProgram();

// The service run to its end, for command-line checks.
ProcessResult runService(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct HttpAnswer {
    long status = 0;
    std::string body;
    // Lower-case names; repeated fields joined with ", ".
    std::map<std::string, std::string> headers;
    std::string header(const std::string& name) const;
};

// libcurl, one handle: connections are kept alive between requests.
class HttpsClient {
  public:
    // `sourceAddress`: the local address to connect from (127.0.0.2 and the
    // like are all loopback).
    explicit HttpsClient(const std::string& caFile, const std::string& sourceAddress = "");
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    HttpAnswer request(const std::string& method, const std::string& url,
                       const std::optional<std::string>& body = std::nullopt,
                       const std::vector<std::string>& headers = {});
    HttpAnswer get(const std::string& url, const std::vector<std::string>& headers = {}) {
        return request("GET", url, std::nullopt, headers);
    }
    // As the library sends a report: form-encoded content type, JSON body.
    HttpAnswer post(const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers = {
                        "Content-Type: application/x-www-form-urlencoded"}) {
        return request("POST", url, body, headers);
    }
    // Connections this handle opened so far.
    long connectionsOpened() const { return connections_; }

  private:
    void* curl_;
    long connections_ = 0;
};

// A DeviceId of the library's form (8-4-4-4-12 upper-case hexadecimal
// digits), the same for the same label and another for another label.
std::string deviceIdOf(std::string_view label);

// The six members as the library sends them.
struct ReportFields {
    std::string bundleId = "org.example.App";
    std::string appName = "App";
    std::string buildVersion = "Version: 1.0";
    std::string deviceId = "4C6A0B5E-3F0D-4C8E-9B3A-7D2E1F0A9C11";
    std::string modelNumber = "host";
    std::string osVersion = "12";
};
std::string reportJson(const ReportFields& fields);

// A row of the SQLite file, read with SQLite itself.
struct StoredRow {
    std::string bundleId, deviceId, appName, buildVersion, osVersion, modelNumber;
    std::int64_t firstSeen = 0, lastSeen = 0, reports = 0;
};
std::vector<StoredRow> readRows(const std::string& databasePath);

}  // namespace quillfern::testing
