// The reload's two parts, each checked whole before it replaces anything.
#include "reload/reloader.h"

#include <exception>

#include "log.h"
#include "reload/tls_files.h"

namespace quillfern::service::reload {

// Swaps the TLS context and the admin tokens through references to their holders, which must
// outlive this object; the certificate comes first, and the tokens are still tried when it failed.
Reloader::Reloader(ReloadFiles files, http::TlsHolder& tls, admin::AdminAuth& auth)
    : files_(std::move(files)), tls_(tls), auth_(auth) {}

void Reloader::reload() {
    try {
        // loadTls() throws before replace() is entered, so a pair that does not load never reaches
        // the holder.
        tls_.replace(loadTls(files_.certFile, files_.keyFile));
        logProblem("reload: new connections use the certificate " + files_.certFile);
    } catch (const std::exception& e) {
        logProblem(std::string("reload: kept the certificate in use: ") + e.what());
    }
    // With no token file configured, the certificate is the only part.
    if (!files_.adminTokenFile) {
        return;
    }
    try {
        const auto tokens = admin::readTokenFile(*files_.adminTokenFile);
        const auto count = tokens.size();
        auth_.replaceTokens(tokens);
        logProblem("reload: " + std::to_string(count) + " admin token(s) from " +
                   *files_.adminTokenFile);
    } catch (const std::exception& e) {
        logProblem(std::string("reload: kept the admin tokens in use: ") + e.what());
    }
}

}  // namespace quillfern::service::reload
