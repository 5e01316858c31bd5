// Loading the certificate chain and key into a fresh context, so that a
// failure leaves whatever context is in use untouched.
#include "reload/tls_files.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace quillfern::service::reload {

namespace asio = boost::asio;

// Builds a new server context and returns it only once both files have loaded and match; an
// exception on the way destroys it. The certificate has to be loaded before the key, because
// OpenSSL compares a key with the certificate the context already holds. That comparison is how a
// foreign key shows up while it is being loaded.
std::shared_ptr<asio::ssl::context> loadTls(const std::string& certFile,
                                            const std::string& keyFile) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(certFile, ec);
    if (ec) {
        throw std::runtime_error("cannot use the certificate " + certFile + ": " + ec.message());
    }
    tls->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    // A mismatch arrives as an ordinary OpenSSL error, so its reason is unpacked from the code to
    // name both files. Other failures, such as a missing key file, fall to the check after this
    // one.
    if (ec && ec.category() == asio::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
        throw std::runtime_error("the private key " + keyFile +
                                 " does not belong to the certificate " + certFile);
    }
    if (ec) {
        throw std::runtime_error("cannot use the private key " + keyFile + ": " + ec.message());
    }
    if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
        throw std::runtime_error("the private key " + keyFile +
                                 " does not belong to the certificate " + certFile);
    }
    return tls;
}

}  // namespace quillfern::service::reload
