/*
 * Makes a self-signed P-256 root certificate with OpenSSL, writes its PEM to a temporary folder,
 * and signs server certificates with it on request. The constructor fills one State, which the
 * accessors and issueServerIdentity then only read. Root and server certificates take the same
 * course: newKey, newCertificate for the shared fields, issuer name, extensions, signature, pemOf.
 * The signature comes last because it covers everything set before it. The destructor removes the
 * folder.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quillfern::testing {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Takes the oldest entry of this thread's OpenSSL error queue as the reason, which is usually the
// root cause of the failed call.
[[noreturn]] void fail(const std::string& what) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error("test CA: " + what + ": " + reason);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("cannot make a key");
    }
    return key;
}

// The context lets OpenSSL work out values such as "hash" or "keyid:always" from the two
// certificates, so the subject's public key must be set before this is called. For the root, both
// are the same certificate.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (extension == nullptr) {
        fail("cannot make extension " + value);
    }
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked, and
    // before fail can throw.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) {
        fail("cannot add extension " + value);
    }
}

// Leaves the issuer, the extensions and the signature to the caller, since these differ between
// the root and a server certificate.
CertPtr newCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
    CertPtr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        fail("cannot make a certificate");
    }
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        fail("no random serial");
    }
    // With the top bit clear the serial is positive and its DER form needs no leading zero byte,
    // so it stays within 16 bytes.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    if (number == nullptr ||
        BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) == nullptr) {
        BN_free(number);
        fail("cannot set the serial");
    }
    BN_free(number);
    // Starting an hour back tolerates a peer whose clock is a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Quillfern tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    if (X509_set_pubkey(cert.get(), subjectKey) != 1) {
        fail("cannot set the public key");
    }
    return cert;
}

std::string pemOf(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        fail("cannot write a certificate");
    }
    char* data = nullptr;
    // The memory belongs to the BIO, so the text must be copied into the string before bio goes
    // out of scope.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string pemOf(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot write a key");
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

struct TestCertificateAuthority::State {
    KeyPtr key;
    CertPtr cert;
    std::string pem;
    std::string folder;
    std::string file;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : state_(std::make_unique<State>()) {
    state_->key = newKey();
    state_->cert = newCertificate(state_->key.get(), commonName);
    X509* cert = state_->cert.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The key identifier must be on the root before it issues anything: "keyid:always" in
    // issueServerIdentity copies it from there.
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, state_->key.get(), EVP_sha256()) == 0) {
        fail("cannot sign the CA certificate");
    }
    state_->pem = pemOf(cert);

    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string pattern = base + "/quillfern-ca-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("test CA: cannot make a temporary folder in " + base + ": " +
                                 std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    }
    state_->folder = pattern;
    state_->file = state_->folder + "/ca.pem";
    std::ofstream out(state_->file, std::ios::binary);
    out << state_->pem;
    // Flushing before the test brings out write errors still held in the buffer, and makes the
    // file complete for readers once the constructor returns.
    if (!out.flush()) {
        throw std::runtime_error("test CA: cannot write " + state_->file);
    }
}

TestCertificateAuthority::~TestCertificateAuthority() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(state_->folder, ignored);
}

const std::string& TestCertificateAuthority::certificatePem() const {
    return state_->pem;
}

const std::string& TestCertificateAuthority::certificateFile() const {
    return state_->file;
}

// Each call makes a new key, so two identities for the same names still differ. The root is the
// direct issuer, with no intermediate certificate to send.
TestIdentity TestCertificateAuthority::issueServerIdentity(
    const std::vector<std::string>& hostNames) const {
    KeyPtr key = newKey();
    const std::string commonName = hostNames.empty() ? std::string("localhost") : hostNames.front();
    CertPtr cert = newCertificate(key.get(), commonName);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->cert.get()));
    std::string names;
    for (const auto& host : hostNames) {
        names += "DNS:" + host + ",";
    }
    names += "IP:127.0.0.1,IP:::1";
    addExtension(cert.get(), state_->cert.get(), NID_subject_alt_name, names);
    addExtension(cert.get(), state_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), state_->cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), state_->cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), state_->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (X509_sign(cert.get(), state_->key.get(), EVP_sha256()) == 0) {
        fail("cannot sign a server certificate");
    }
    return TestIdentity{pemOf(cert.get()), pemOf(key.get())};
}

}  // namespace quillfern::testing
