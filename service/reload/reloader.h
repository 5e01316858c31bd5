// What SIGHUP does: read the certificate pair and the admin token file
// again. Each part is applied or kept on its own: a part that cannot be
// read or parsed (or a key that does not match its certificate) keeps the
// one in force, with one log line saying why. New connections take the new
// certificate; open ones go on with theirs. A new token list applies to the
// next request.
#pragma once

#include <optional>
#include <string>

#include "admin/auth.h"
#include "http/tls_holder.h"

namespace quillfern::service::reload {

struct ReloadFiles {
    std::string certFile;
    std::string keyFile;
    std::optional<std::string> adminTokenFile;
};

class Reloader {
  public:
    Reloader(ReloadFiles files, http::TlsHolder& tls, admin::AdminAuth& auth);

    // Rereads every file and logs one line per part. Call from a thread
    // that may block on file reads (not an I/O thread).
    void reload();

  private:
    ReloadFiles files_;
    http::TlsHolder& tls_;
    admin::AdminAuth& auth_;
};

}  // namespace quillfern::service::reload
