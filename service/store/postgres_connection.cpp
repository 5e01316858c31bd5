/*
 * Opens, lends and retires libpq connections for the PostgreSQL store, and converts values to
 * binary parameters and binary result cells back to values. A caller gets a lease from acquire(),
 * runs statements on it, and the lease's destructor hands the connection to giveBack(), which
 * keeps or closes it. The statement helpers pass their results to check(), so a failed statement
 * surfaces as StatementFailed, while a failed connection attempt surfaces from acquire() as
 * StoreOutage. The pool's counters, generation, backoff and outage log share one mutex, which is
 * released while connecting and while logging.
 */
#include "postgres_connection.h"

#include <poll.h>

#include <array>
#include <cstring>
#include <random>

#include "log.h"

namespace quillfern::service::postgres {
namespace {

// Connections the pool opens at most.
constexpr std::size_t kPoolSize = 8;
// Connections that reads may not take: one for the service's writer thread
// and one for a commit that overlaps it from another thread.
constexpr std::size_t kKeptForCommits = 2;
// 8 - 2 = 6 reads at once in the primary's pool; a pool with Role::Reads may lend all 8 to reads.
constexpr std::size_t kMaxReading = kPoolSize - kKeptForCommits;
constexpr auto kConnectionWait = std::chrono::seconds(10);  // for a free pooled connection
// Between connection attempts after one failed.
constexpr std::chrono::steady_clock::duration kFirstBackoff = std::chrono::milliseconds(50);
// With doubling from 50 ms the backoff runs 50, 100, 200, 400, 800, 1600 and then stays at 2000
// ms.
constexpr std::chrono::steady_clock::duration kMaxBackoff = std::chrono::seconds(2);
constexpr auto kOutageLogEvery = std::chrono::seconds(1);
// Used unless the URI sets them: bounded connects and statements, and dead
// TCP peers noticed.
constexpr std::array<std::pair<const char*, const char*>, 6> kDefaults = {{
    {"connect_timeout", "3"},
    {"options", "-c statement_timeout=120000"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "60000"},
}};

// libpq's messages span lines; the service logs one line per problem.
std::string oneLine(const char* text) {
    // Each run of whitespace becomes one space and the ends are trimmed: "a\n\tb \n" gives "a b".
    // Null or blank text gives "unknown error", so a log line is not left without a reason.
    std::string line;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        const bool space = *c == ' ' || *c == '\n' || *c == '\t' || *c == '\r';
        if (!space) {
            line += *c;
        } else if (!line.empty() && line.back() != ' ') {
            line += ' ';
        }
    }
    if (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line.empty() ? "unknown error" : line;
}

// Without a processor of its own, libpq prints server notices to stderr.
void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

// A parameter the server did not report is null here and counts as off.
bool parameterOn(PGconn* connection, const char* name) {
    const char* value = PQparameterStatus(connection, name);
    return value != nullptr && std::strcmp(value, "on") == 0;
}

// "2.3 s"
std::string secondsText(std::chrono::steady_clock::duration span) {
    // Cuts to tenths rather than rounding: 2390 ms is 23 tenths, "2.3 s".
    const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(span).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// The message of a StoreUnavailable made by unavailable(), without its prefix.
std::string reasonOf(const StoreUnavailable& e) {
    // The outage log starts its lines with its own name, so the prefix would appear twice. The
    // view points into the exception, hence the copy on return.
    std::string_view text = e.what();
    constexpr std::string_view kPrefix = "PostgreSQL: ";
    if (text.starts_with(kPrefix)) {
        text.remove_prefix(kPrefix.size());
    }
    return std::string(text);
}

// An idle pooled connection that has something to read was told goodbye
// (the server shut down or ended the session): it is not worth a try.
bool looksAlive(PGconn* connection) {
    if (PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) != PQTRANS_IDLE) {
        return false;
    }
    // A zero timeout makes this a check that does not block. Only 0, nothing pending, counts as
    // alive: data, a hangup and a poll error all reject the connection.
    pollfd socket{PQsocket(connection), POLLIN, 0};
    return poll(&socket, 1, 0) == 0;
}

}  // namespace

StoreUnavailable unavailable(const std::string& what) {
    return StoreUnavailable("PostgreSQL: " + what);
}

bool retryable(const StatementFailed& e) {
    return e.sqlState == "40P01" || e.sqlState == "40001";
}

bool serverGone(const StatementFailed& e) {
    return e.connectionLost || e.sqlState == kReadOnlyTransaction;
}

std::optional<std::string> OutageLog::failed(const std::string& reason, Time now) {
    // Kept on each failure, so that later progress lines give the latest reason and not the one
    // that began the outage.
    reason_ = reason;
    if (!down_) {
        down_ = true;
        since_ = now;
        lastLine_ = now;
        // The call that failed first is reported by this very line, so it counts towards the total
        // for the outage but not towards the calls refused since the last line.
        refused_ = 0;
        refusedInAll_ = 1;
        return name_ + " unavailable: " + reason +
               "; calls are refused (503) and connecting is tried again after 50 ms to 2 s";
    }
    ++refused_;
    ++refusedInAll_;
    return progress(now);
}

std::optional<std::string> OutageLog::refused(Time now) {
    ++refused_;
    ++refusedInAll_;
    return progress(now);
}

std::optional<std::string> OutageLog::progress(Time now) {
    // Counts are kept, not lost, when it is too early for a line. No timer drives this: a line
    // appears only when a call fails or is refused a second or more after the last one.
    if (now - lastLine_ < kOutageLogEvery) {
        return std::nullopt;
    }
    std::string line = name_ + " still unavailable after " + secondsText(now - since_) + ": " +
                       std::to_string(refused_) + " calls refused since the last line; " + reason_;
    lastLine_ = now;
    refused_ = 0;
    return line;
}

std::optional<std::string> OutageLog::recovered(Time now) {
    if (!down_) {
        return std::nullopt;
    }
    down_ = false;
    return name_ + " available again after " + secondsText(now - since_) + "; " +
           std::to_string(refusedInAll_) + " calls refused meanwhile";
}

Result check(PGconn* connection, PGresult* raw, ExecStatusType expected) {
    // Ownership is taken first, so the result is freed on the throwing path too. The message and
    // SQLSTATE point into it and are copied into the exception before that happens.
    Result result(raw);
    if (result && PQresultStatus(result.get()) == expected) {
        return result;
    }
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    // libpq returns a null result when it could not even make one, for example when out of memory;
    // then only the connection holds a message, and the SQLSTATE stays empty.
    const char* message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
    throw StatementFailed(oneLine(message), state != nullptr ? state : "",
                          PQstatus(connection) != CONNECTION_OK);
}

Result run(PGconn* connection, const char* sql, ExecStatusType expected) {
    return check(connection,
                 PQexecParams(connection, sql, 0, nullptr, nullptr, nullptr, nullptr, 1), expected);
}

namespace {

// libpq's view of the values: pointers, lengths, and every one binary.
struct WireValues {
    // The pointers borrow from `values`, which must outlive this object and stay unchanged. Null
    // means SQL NULL, while an empty string has a non-null pointer with length 0 and stays an
    // empty value.
    explicit WireValues(const std::vector<std::optional<std::string>>& values)
        : count(static_cast<int>(values.size())), formats(values.size(), 1) {
        for (const auto& value : values) {
            pointers.push_back(value ? value->data() : nullptr);
            lengths.push_back(value ? static_cast<int>(value->size()) : 0);
        }
    }
    int count;
    std::vector<const char*> pointers;
    std::vector<int> lengths;
    std::vector<int> formats;
};

}  // namespace

Result Params::exec(PGconn* connection, const char* statement, ExecStatusType expected) const {
    const WireValues wire(values);
    return check(connection,
                 PQexecPrepared(connection, statement, wire.count, wire.pointers.data(),
                                wire.lengths.data(), wire.formats.data(), 1),
                 expected);
}

Result Params::execSql(PGconn* connection, const char* sql, const std::vector<Oid>& types,
                       ExecStatusType expected) const {
    // libpq reads one type OID per value, so `types` needs at least as many entries as `values`.
    const WireValues wire(values);
    return check(connection,
                 PQexecParams(connection, sql, wire.count, types.data(), wire.pointers.data(),
                              wire.lengths.data(), wire.formats.data(), 1),
                 expected);
}

void putInt32(std::string& out, std::uint32_t value) {
    // Most significant byte first: 258 (0x00000102) is appended as 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xffU);
    }
}
void putInt64(std::string& out, std::int64_t value) {
    // Shifting the unsigned form keeps the two's complement bits, so -1 becomes eight ff bytes.
    auto bits = static_cast<std::uint64_t>(value);
    putInt32(out, static_cast<std::uint32_t>(bits >> 32));
    putInt32(out, static_cast<std::uint32_t>(bits));
}

std::string int64Param(std::int64_t value) {
    std::string out;
    putInt64(out, value);
    return out;
}

// Readers of binary result cells.
std::string textAt(const PGresult* result, int row, int column) {
    // The length comes from libpq, not from a terminator. SQL NULL reads as an empty string here,
    // so a caller that must tell them apart has to check for null itself.
    return {PQgetvalue(result, row, column),
            static_cast<std::size_t>(PQgetlength(result, row, column))};
}
std::int64_t int64At(const PGresult* result, int row, int column) {
    // Binary results keep the column's own width, so an int4 column (4 bytes) or a NULL (0 bytes)
    // throws instead of being misread.
    if (PQgetlength(result, row, column) != 8) {
        throw unavailable("unexpected value in a result");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(  // NOLINT: libpq's bytes
        PQgetvalue(result, row, column));
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << 8) | bytes[i];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    }
    return static_cast<std::int64_t>(bits);
}
TimePoint timeAt(const PGresult* result, int row, int column) {
    // The cell counts microseconds from 2000-01-01, so a cell of 0 becomes 946684800 s after the
    // Unix epoch.
    return TimePoint(
        std::chrono::microseconds(int64At(result, row, column) + kPostgresEpochMicros));
}
bool boolAt(const PGresult* result, int row, int column) {
    // NULL has length 0 and so reads as false.
    return PQgetlength(result, row, column) == 1 && *PQgetvalue(result, row, column) != 0;
}

void Pool::Lease::rollback() noexcept {
    PGconn* connection = connection_.get();
    // The outcome of ROLLBACK is not checked: if it fails, the connection is not idle or not OK,
    // and giveBack() drops it.
    if (PQstatus(connection) == CONNECTION_OK && PQtransactionStatus(connection) != PQTRANS_IDLE) {
        PQclear(PQexecParams(connection, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 1));
    }
}

Pool::Pool(std::string uri, std::function<void(PGconn*)> prepare, Role role)
    : uri_(std::move(uri)),
      prepare_(std::move(prepare)),
      role_(role),
      maxReading_(role == Role::Primary ? kMaxReading : kPoolSize),
      log_(role == Role::Primary ? "PostgreSQL" : "PostgreSQL read database") {}

// Tries, in order, an idle connection, a new one if the pool has room, and a wait for one to come
// back. Each wake-up starts over, since another thread may have taken what was freed.
Pool::Lease Pool::acquire(Use use) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kConnectionWait;
    const bool read = use == Use::Read;
    for (;;) {
        // Worked out anew on each pass because reading_ changes during the wait. A read at its
        // limit skips both idle connections and free slots and waits, leaving them to commits.
        const bool mayTake = !read || reading_ < maxReading_;
        while (mayTake && !idle_.empty()) {
            PgConnection connection = std::move(idle_.back());
            idle_.pop_back();
            if (looksAlive(connection.get())) {
                reading_ += read ? 1 : 0;
                return {*this, std::move(connection), use, generation_};
            }
            // The dead connection is closed at the end of this pass; its slot is given up here, so
            // that a new one may be opened below.
            --open_;
        }
        if (mayTake && open_ < kPoolSize) {
            if (failing_) {
                // Down: refuse at once until the wait is over, then let one
                // call try while the others are still refused.
                const auto now = std::chrono::steady_clock::now();
                if (trying_ || now < retryAt_) {
                    std::optional<std::string> line = log_.refused(now);
                    lock.unlock();
                    if (line) {
                        logProblem(*line);
                    }
                    throw StoreOutage("PostgreSQL: unavailable, trying again shortly");
                }
                trying_ = true;
            }
            // The slot is reserved before the lock is released, so that other threads connecting
            // meanwhile cannot push the pool past kPoolSize.
            ++open_;
            reading_ += read ? 1 : 0;
            // Taken before connecting: if serverLost() runs during the attempt, the lease carries
            // the older number and its connection is dropped on return.
            const std::uint64_t generation = generation_;
            lock.unlock();
            std::optional<std::string> line;
            try {
                PgConnection connection = connect();
                lock.lock();
                if (failing_) {
                    failing_ = false;
                    trying_ = false;
                    // Zero makes the next outage start again from the first backoff.
                    backoff_ = {};
                    line = log_.recovered(std::chrono::steady_clock::now());
                }
                lock.unlock();
                if (line) {
                    logProblem(*line);
                }
                return {*this, std::move(connection), use, generation};
            } catch (const StoreUnavailable& e) {
                lock.lock();
                --open_;
                reading_ -= read ? 1 : 0;
                failing_ = true;
                trying_ = false;
                const auto now = std::chrono::steady_clock::now();
                retryAt_ = now + nextWait();
                line = log_.failed(reasonOf(e), now);
                // The reserved slot is free again. Threads woken now find failing_ set and, unless
                // they get an idle connection or are held by the read limit, are refused rather
                // than left waiting.
                available_.notify_all();
                lock.unlock();
                if (line) {
                    logProblem(*line);
                }
                throw StoreOutage(e.what());
            }
        }
        // Gives up the mutex while waiting. The deadline was fixed on entry, so repeated wake-ups
        // do not extend the wait.
        if (available_.wait_until(lock, deadline) == std::cv_status::timeout) {
            throw unavailable("every connection is busy");
        }
    }
}

// The next wait between attempts: the backoff doubled, drawn from its upper
// half, so that instances that lost their database together do not all
// come back at once.
std::chrono::steady_clock::duration Pool::nextWait() {
    // Runs with the pool's mutex held, as it changes backoff_. The first wait falls between 25 and
    // 50 ms, and at the cap between 1 and 2 s.
    backoff_ = backoff_ == std::chrono::steady_clock::duration{}
                   ? kFirstBackoff
                   : std::min(backoff_ * 2, kMaxBackoff);
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<std::chrono::steady_clock::rep> spread(0, backoff_.count() / 2);
    return backoff_ - std::chrono::steady_clock::duration(spread(random));
}

void Pool::serverLost() {
    // Declared outside the locked block, so the connections are closed only after the mutex is
    // released.
    std::vector<PgConnection> dropped;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        // Only idle connections leave the count here; lent ones still hold their slots until
        // giveBack() sees their old generation.
        open_ -= idle_.size();
        dropped.swap(idle_);
    }
    available_.notify_all();
}

PgConnection Pool::connect() {
    PgConnection connection = connectBare();
    try {
        prepare_(connection.get());
    } catch (const StatementFailed& e) {
        // acquire() catches StoreUnavailable, so a failure to prepare starts the backoff just like
        // a failure to connect.
        throw unavailable(e.what());
    }
    return connection;
}

PgConnection Pool::connectBare() {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : kDefaults) {
        keys.push_back(key);
        values.push_back(value);
    }
    // The URI's own settings replace the defaults above; the client
    // encoding that follows it replaces the URI's.
    keys.push_back("dbname");
    // Replacement is per keyword: a URI with its own "options" replaces that whole string,
    // including the statement_timeout in it.
    values.push_back(uri_.c_str());
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    // libpq finds the end of both arrays by this null entry.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 lets libpq expand "dbname" as a connection string; with 0 the URI would be taken
    // as a plain database name.
    PgConnection connection(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!connection) {
        throw unavailable("out of memory");
    }
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw unavailable(oneLine(PQerrorMessage(connection.get())));
    }
    PQsetNoticeProcessor(connection.get(), ignoreNotice, nullptr);
    const char* encoding = PQparameterStatus(connection.get(), "server_encoding");
    if (encoding == nullptr || std::strcmp(encoding, "UTF8") != 0) {
        throw unavailable(std::string("the database's encoding is ") +
                          (encoding != nullptr ? encoding : "unknown") +
                          ", not UTF8 (create it with ENCODING 'UTF8')");
    }
    // timeAt() reads timestamps as 64-bit integers.
    if (!parameterOn(connection.get(), "integer_datetimes")) {
        throw unavailable("the server does not keep times as integers");
    }
    // Servers from PostgreSQL 14 on report both.
    if (role_ == Role::Primary &&
        (parameterOn(connection.get(), "in_hot_standby") ||
         parameterOn(connection.get(), "default_transaction_read_only"))) {
        throw unavailable(
            "the server takes no writes (a standby, or default_transaction_read_only is on)");
    }
    return connection;
}

void Pool::add(PgConnection connection) {
    std::lock_guard lock(mutex_);
    // connectBare() does not touch the count, so the connection is entered here, before giveBack()
    // can ever subtract it.
    ++open_;
    idle_.push_back(std::move(connection));
}

void Pool::giveBack(PgConnection connection, Use use, std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    // The read slot is freed whether or not the connection is kept.
    reading_ -= use == Use::Read ? 1 : 0;
    // An open or failed transaction must not reach the next borrower, so only an idle, healthy
    // connection of the current generation is kept.
    if (connection && generation == generation_ && PQstatus(connection.get()) == CONNECTION_OK &&
        PQtransactionStatus(connection.get()) == PQTRANS_IDLE) {
        idle_.push_back(std::move(connection));
    } else {
        --open_;
        // Closing can touch the network, so it is done without the lock.
        lock.unlock();
        connection.reset();
    }
    // Readers and committers wait alike; only some of them may go on.
    available_.notify_all();
}

}  // namespace quillfern::service::postgres
