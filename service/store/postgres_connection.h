// The PostgreSQL store's connections: libpq handles, statements with
// binary parameters and results, and the pool that shares connections.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store.h"

namespace quillfern::service::postgres {

// Type OIDs (catalog/pg_type.h is not part of libpq-dev).
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kTimestamptz = 1184;
constexpr Oid kTextArray = 1009;
constexpr Oid kInt8Array = 1016;
constexpr Oid kTimestamptzArray = 1185;
// PostgreSQL counts time from 2000-01-01 UTC.
constexpr std::int64_t kPostgresEpochMicros = 946684800LL * 1000000;

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;
struct PgConnectionFree {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionFree>;

// A failed statement, with its SQLSTATE (empty when the failure was libpq's,
// such as a lost connection).
class StatementFailed : public std::runtime_error {
  public:
    StatementFailed(const std::string& message, std::string state, bool lost)
        : std::runtime_error(message), sqlState(std::move(state)), connectionLost(lost) {}
    std::string sqlState;
    bool connectionLost;
};

// "PostgreSQL: " and `what` on one line.
StoreUnavailable unavailable(const std::string& what);
// A deadlock or serialization failure: the transaction was rolled back and
// may be tried again.
bool retryable(const StatementFailed& e);

// Takes `raw` and throws StatementFailed unless its status is `expected`.
Result check(PGconn* connection, PGresult* raw, ExecStatusType expected);
// A statement without parameters (BEGIN, COMMIT, ...), still through the
// extended protocol, which runs exactly one statement.
Result run(PGconn* connection, const char* sql, ExecStatusType expected = PGRES_COMMAND_OK);

// Parameters, each in binary format; an absent one is SQL NULL.
struct Params {
    std::vector<std::optional<std::string>> values;

    // Runs a prepared statement; results in binary format.
    Result exec(PGconn* connection, const char* statement, ExecStatusType expected) const;
    // The same for a statement used once per connection or per call.
    Result execSql(PGconn* connection, const char* sql, const std::vector<Oid>& types,
                   ExecStatusType expected) const;
};

// Binary values: big-endian integers.
void putInt32(std::string& out, std::uint32_t value);
void putInt64(std::string& out, std::int64_t value);
std::string int64Param(std::int64_t value);

// Readers of binary result cells.
std::string textAt(const PGresult* result, int row, int column);
std::int64_t int64At(const PGresult* result, int row, int column);
TimePoint timeAt(const PGresult* result, int row, int column);
bool boolAt(const PGresult* result, int row, int column);

// What a pool logs of an outage: a line when it starts, then at most one a
// second with the calls refused meanwhile, and one when it ends. Each member
// gives the line to log, if any, for the caller to log outside its lock.
class OutageLog {
  public:
    using Time = std::chrono::steady_clock::time_point;
    explicit OutageLog(std::string name) : name_(std::move(name)) {}
    std::optional<std::string> failed(const std::string& reason, Time now);
    std::optional<std::string> refused(Time now);
    std::optional<std::string> recovered(Time now);

  private:
    std::optional<std::string> progress(Time now);

    std::string name_;
    bool down_ = false;
    Time since_{};
    Time lastLine_{};
    std::int64_t refused_ = 0;       // since the last line
    std::int64_t refusedInAll_ = 0;  // since the outage began
    std::string reason_;
};

// A few libpq connections shared by every thread. A connection is lent to
// one thread at a time; one found broken is dropped and a new one made on
// the next call, so that the store reconnects by itself. Reads (stats,
// listings) never hold every connection of the primary's pool: a few stay
// for commits, so that slow CSV exports cannot hold up the reports.
//
// When a connection cannot be made, the pool waits before the next attempt
// (50 ms doubling to 2 s, with jitter) and meanwhile refuses at once with
// StoreOutage, so that no call waits for a database that is down; one call
// at a time then tries again.
class Pool {
  public:
    enum class Use { Commit, Read };
    // Primary: every connection must take writes (one to a standby, or to a
    // server with default_transaction_read_only, counts as failed). Reads:
    // the read database's pool, where any server will do.
    enum class Role { Primary, Reads };

    // `prepare` readies a new connection (prepares the statements).
    Pool(std::string uri, std::function<void(PGconn*)> prepare, Role role = Role::Primary);

    // A connection lent to one thread; back to the pool when it goes, unless
    // it is broken, inside a transaction, or older than the last serverLost.
    class Lease {
      public:
        Lease(Pool& pool, PgConnection connection, Use use, std::uint64_t generation)
            : pool_(&pool),
              connection_(std::move(connection)),
              use_(use),
              generation_(generation) {}
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)),
              connection_(std::move(other.connection_)),
              use_(other.use_),
              generation_(other.generation_) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (pool_ != nullptr) {
                pool_->giveBack(std::move(connection_), use_, generation_);
            }
        }
        PGconn* get() const { return connection_.get(); }

        // Ends a failed transaction so that the connection can be used again.
        void rollback() noexcept;

      private:
        Pool* pool_;
        PgConnection connection_;
        Use use_;
        std::uint64_t generation_;
    };

    // Throws StoreOutage while the pool waits to try again or when no
    // connection can be made, StoreUnavailable when every one stays busy.
    Lease acquire(Use use);
    // A new connection, not yet prepared (for the schema's creation).
    // Throws StoreUnavailable.
    PgConnection connectBare();
    // Takes in a connection made by connectBare and prepared since.
    void add(PgConnection connection);
    // A statement found its connection lost or its server read-only: every
    // connection made before is dropped, idle ones now and lent ones when
    // they come back, and the next is made anew, so that a multi-host URI
    // with target_session_attrs=read-write finds whichever host is the
    // primary now.
    void serverLost();

  private:
    PgConnection connect();
    void giveBack(PgConnection connection, Use use, std::uint64_t generation);
    std::chrono::steady_clock::duration nextWait();

    const std::string uri_;
    const std::function<void(PGconn*)> prepare_;
    const Role role_;
    const std::size_t maxReading_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<PgConnection> idle_;
    std::size_t open_ = 0;     // idle and lent
    std::size_t reading_ = 0;  // lent for reads
    std::uint64_t generation_ = 0;
    // After a failed connection attempt: no attempt before retryAt_, and one
    // at a time (trying_).
    bool failing_ = false;
    bool trying_ = false;
    std::chrono::steady_clock::duration backoff_{};
    std::chrono::steady_clock::time_point retryAt_{};
    OutageLog log_;
};

// The SQLSTATE of a write refused by a read-only server (a standby, a
// demoted primary, or default_transaction_read_only).
constexpr const char* kReadOnlyTransaction = "25006";

// The connection's server is gone or takes no writes: the pool should make
// its connections anew.
bool serverGone(const StatementFailed& e);

}  // namespace quillfern::service::postgres
