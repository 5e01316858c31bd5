// The SQLite store against the behaviour every store shares, on real files.
#include <atomic>
#include <memory>
#include <string>

#include "service_store/store_contract.h"
#include "store/store.h"
#include "support/process.h"

namespace quillfern::testing {
namespace {

// One folder for the whole program; each database a new file in it.
std::string freshDatabase() {
    static TempDir dir;
    static std::atomic<int> next = 0;
    return "sqlite:" + dir.path() + "/store-" + std::to_string(++next) + ".db";
}

StoreBackend sqliteBackend() {
    return {"Sqlite", freshDatabase,
            [](const std::string& url) { return service::openStore(url); }};
}

QUILLFERN_STORE_CONTRACT(Sqlite, sqliteBackend());

}  // namespace
}  // namespace quillfern::testing
