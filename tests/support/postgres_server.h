// A PostgreSQL server of the tests' own, from the Debian binaries
// (/usr/lib/postgresql/*/bin): initdb into a fresh folder, then the server
// on a Unix socket in that folder and on a free loopback port. When the tests
// run as root the server runs as the unprivileged user `nobody`, which owns
// the folder. Everything is stopped and removed when the object goes.
//
// The server is started through setpriv with a parent-death signal, so that
// it ends with the thread that started it should the test program crash:
// start it from a thread that outlives it (the main thread).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace quillfern::testing {

class PostgresServer;

struct PostgresSetup {
    // Server settings (NAME=VALUE, as -c takes them).
    std::vector<std::string> settings;
    // A streaming standby of this running server, made from its base backup
    // (pg_basebackup -R) rather than by initdb.
    const PostgresServer* standbyOf = nullptr;
};

class PostgresServer {
  public:
    // Runs initdb (or pg_basebackup) and starts the server. Throws
    // std::runtime_error, with the end of the server's log, when either
    // fails.
    PostgresServer() : PostgresServer(PostgresSetup{}) {}
    explicit PostgresServer(PostgresSetup setup);
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Fast shutdown (open sessions are ended); waits until the server is gone.
    void stop();
    // Starts it again on the same data, socket folder and port.
    void start();
    // SIGKILL to the server and every process of it at once, as when its
    // machine is lost; waits for the server process.
    void crash();
    // Ends a standby's recovery (pg_ctl promote) and waits until it takes
    // writes. Throws std::runtime_error when it does not.
    void promote();
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    const std::string& socketDir() const { return dir_; }
    // libpq URIs of one database for the superuser `postgres`, over the Unix
    // socket or over TCP on 127.0.0.1.
    std::string uri(const std::string& database = "postgres") const;
    std::string tcpUri(const std::string& database = "postgres") const;

    // Creates an empty database with a fresh name and returns the name (from
    // any thread).
    // `createdbArgs` go to createdb as they are (e.g. "--encoding=LATIN1").
    std::string createDatabase(const std::vector<std::string>& createdbArgs = {});
    // Runs SQL through psql on `database` and returns what it printed
    // (unaligned, tuples only). Throws std::runtime_error when psql fails.
    std::string psql(const std::string& database, const std::string& sql) const;

    // One server per test program, started on first use from the calling
    // thread and stopped when the program exits.
    static PostgresServer& shared();

  private:
    void launch();
    std::vector<std::string> asServerUser(std::vector<std::string> command) const;
    std::string logTail() const;

    std::vector<std::string> settings_;
    std::string binDir_;
    std::string dir_;  // owned by the server's user; holds data/, the socket and the log
    std::string dataDir_;
    std::string logPath_;
    uid_t uid_ = 0;  // the server's user (when started as root)
    gid_t gid_ = 0;
    bool dropPrivileges_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
    std::atomic<int> databases_ = 0;
};

}  // namespace quillfern::testing
