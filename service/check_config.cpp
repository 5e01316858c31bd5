// The checks of --check-config. Each reads what the service would read at
// start-up, and changes nothing: a SQLite file that does not exist yet is
// not created, a schema is not migrated.
#include "check_config.h"

#include "descriptors.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <regex>

#include "admin/auth.h"
#include "reload/tls_files.h"

namespace quillfern::service {

namespace {

std::string firstLine(std::string text) {
    text.erase(std::find(text.begin(), text.end(), '\n'), text.end());
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string checkSqlite(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        // The service creates it: its folder must take new files.
        const fs::path folder = fs::absolute(path, ec).parent_path();
        if (!fs::is_directory(folder, ec)) {
            return "the database folder " + folder.string() + " does not exist";
        }
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            return "the database " + path + " cannot be created: its folder is not writable";
        }
        return {};
    }
    // The -wal and -shm files are made beside it.
    const fs::path folder = fs::absolute(path, ec).parent_path();
    if (::access(path.c_str(), R_OK | W_OK) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        return "the database " + path + " or its folder is not writable";
    }
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK) {
        return "cannot open the database " + path + ": " +
               (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened));
    }
    if (sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        return "cannot read the database " + path + ": " + sqlite3_errmsg(db.get());
    }
    return {};
}

std::string checkPostgres(const std::string& url) {
    // A server that does not answer fails the check after 10 s, unless the
    // URL says otherwise (its parameters override the earlier ones).
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", url.c_str(), nullptr};
    const std::unique_ptr<PGconn, void (*)(PGconn*)> connection(PQconnectdbParams(keys, values, 1),
                                                                PQfinish);
    if (!connection) {
        return "cannot reach the database: out of memory";
    }
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        return "cannot reach the database " + redactedDatabaseUrl(url) + ": " +
               firstLine(PQerrorMessage(connection.get()));
    }
    return {};
}

}  // namespace

std::string redactedDatabaseUrl(const std::string& url) {
    if (!url.starts_with("postgresql://") && !url.starts_with("postgres://")) {
        return url;
    }
    // user:PASSWORD@ in the authority, and password=VALUE among the parameters.
    static const std::regex userPassword("^(postgres(?:ql)?://[^/?#@:]*):[^/?#@]*@");
    static const std::regex parameter("([?&]password=)[^&#]*", std::regex::icase);
    std::string text = std::regex_replace(url, userPassword, "$1:***@");
    return std::regex_replace(text, parameter, "$1***");
}

std::vector<std::string> checkConfig(const Options& options) {
    std::vector<std::string> problems;
    try {
        reload::loadTls(options.tlsCert, options.tlsKey);
    } catch (const std::exception& e) {
        problems.emplace_back(e.what());
    }
    if (options.adminTokenFile) {
        try {
            admin::readTokenFile(*options.adminTokenFile);
        } catch (const std::exception& e) {
            problems.emplace_back(e.what());
        }
    }
    std::string database;
    if (options.database.starts_with("sqlite:")) {
        const std::string path = options.database.substr(7);
        database =
            path.empty() ? "--database sqlite: needs a file path (sqlite:PATH)" : checkSqlite(path);
    } else if (options.database.starts_with("postgresql://") ||
               options.database.starts_with("postgres://")) {
        database = checkPostgres(options.database);
    } else {
        database = "--database must be sqlite:PATH or a postgresql:// URI";
    }
    if (!database.empty()) {
        problems.push_back(database);
    }
    if (options.readDatabase) {
        // Stats and exports read there: a hot standby of the PostgreSQL
        // database.
        const auto postgres = [](const std::string& url) {
            return url.starts_with("postgresql://") || url.starts_with("postgres://");
        };
        if (!postgres(*options.readDatabase) || !postgres(options.database)) {
            problems.emplace_back(
                "--read-database needs a postgresql:// URI and a postgresql:// --database");
        } else if (const std::string read = checkPostgres(*options.readDatabase); !read.empty()) {
            problems.push_back("--read-database: " + read);
        }
    }
    // A default budget that does not fit is lowered at start, not refused.
    const DescriptorPlan plan =
        planDescriptors(raiseDescriptorLimit(), options.maxConnections, options.maxAdminConnections,
                        options.maxConnectionsGiven);
    if (plan.refusal) {
        problems.push_back(*plan.refusal);
    }
    return problems;
}

}  // namespace quillfern::service
