// The TLS context of both listeners, made from the PEM files.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace quillfern::service::reload {

// TLS 1.2 and later with the certificate chain and key in `certFile` and
// `keyFile`; throws std::runtime_error saying which file is wrong and why
// (also when the key does not belong to the certificate).
std::shared_ptr<boost::asio::ssl::context> loadTls(const std::string& certFile,
                                                   const std::string& keyFile);

}  // namespace quillfern::service::reload
