// A certificate authority made at run time for tests: never committed, never
// trusted anywhere but by the sessions that are handed its file.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quillfern::testing {

// A certificate and its private key, both PEM.
struct TestIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

class TestCertificateAuthority {
  public:
    explicit TestCertificateAuthority(const std::string& commonName = "Quillfern Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& certificatePem() const;
    // A file holding certificatePem(), in a temporary folder removed with this object.
    const std::string& certificateFile() const;

    // A server certificate for `hostNames` (and the loopback addresses
    // 127.0.0.1 and ::1), valid from an hour ago for a day.
    TestIdentity issueServerIdentity(const std::vector<std::string>& hostNames) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillfern::testing
