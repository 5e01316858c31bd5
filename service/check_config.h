// --check-config: whether the options can run, without listening.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace quillfern::service {

// One line per problem (none: the options can run): certificate, key and
// token file readable and usable, the key the certificate's, the database
// reachable (a SQLite file is neither created nor changed), the connection
// budget within the descriptor limit. Never a password.
std::vector<std::string> checkConfig(const Options& options);

// The database URL as it may be shown: a postgresql:// URL's password, in
// its user part or a password= parameter, replaced by "***".
std::string redactedDatabaseUrl(const std::string& url);

}  // namespace quillfern::service
