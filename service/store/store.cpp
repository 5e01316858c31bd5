// Picks the store implementation from the database URL.
#include "store/store.h"

#include <string_view>

namespace quillfern::service {

// Chooses the store by the URL's prefix, handing SQLite the bare path and PostgreSQL the whole
// URI, and rejects anything else before a database is touched.
std::unique_ptr<Store> openStore(const std::string& url) {
    const std::string_view text(url);
    if (text.starts_with("sqlite:")) {
        // Skips the seven characters of "sqlite:", so "sqlite:/a.db" gives "/a.db".
        const std::string path(text.substr(7));
        if (path.empty()) {
            throw std::invalid_argument("--database sqlite: needs a file path (sqlite:PATH)");
        }
        return openSqliteStore(path);
    }
    if (text.starts_with("postgresql://") || text.starts_with("postgres://")) {
        return openPostgresStore(url);
    }
    throw std::invalid_argument("--database must be sqlite:PATH or a postgresql:// URI");
}

}  // namespace quillfern::service
