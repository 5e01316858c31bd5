// Picks the store implementation from the database URL.
#include "store/store.h"

#include <string_view>

namespace quillfern::service {

namespace {

bool isPostgres(std::string_view url) {
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

}  // namespace

std::unique_ptr<Store> openStore(const std::string& url,
                                 const std::optional<std::string>& readUrl) {
    const std::string_view text(url);
    if (readUrl && (!isPostgres(text) || !isPostgres(*readUrl))) {
        throw std::invalid_argument(
            "--read-database needs a postgresql:// URI and a postgresql:// --database");
    }
    if (text.starts_with("sqlite:")) {
        const std::string path(text.substr(7));
        if (path.empty()) {
            throw std::invalid_argument("--database sqlite: needs a file path (sqlite:PATH)");
        }
        return openSqliteStore(path);
    }
    if (isPostgres(text)) {
        return openPostgresStore(url, readUrl);
    }
    throw std::invalid_argument("--database must be sqlite:PATH or a postgresql:// URI");
}

}  // namespace quillfern::service
