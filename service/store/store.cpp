// Picks the store implementation from the database URL.
#include "store/store.h"

#include <algorithm>
#include <string_view>

namespace quillfern::service {

void Store::forEachInstall(const std::optional<std::string>& bundleId,
                           const std::function<bool(const InstallRow&)>& row,
                           std::size_t pageRows) {
    pageRows = std::max<std::size_t>(pageRows, 1);
    std::optional<InstallKey> after;
    for (;;) {
        const std::vector<InstallRow> page = installsAfter(bundleId, after, pageRows);
        for (const InstallRow& install : page) {
            if (!row(install)) {
                return;
            }
        }
        if (page.size() < pageRows) {
            return;
        }
        after = InstallKey{page.back().bundleId, page.back().deviceId};
    }
}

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
