#include "support/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace quillfern::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kServerUser = "nobody";
// Limits initdb and, separately, the wait for each launched server to become ready.
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(60);
constexpr auto kPollStep = std::chrono::milliseconds(5);
constexpr int kPortAttempts = 5;
// A socket path must fit sockaddr_un (108 bytes with the terminating NUL).
constexpr std::size_t kMaxSocketDir = 80;

// The newest installed major version that has every binary the tests use.
std::string findBinDir() {
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = (entry.path() / "bin").string();
        bool complete = true;
        for (const char* tool : {"initdb", "postgres", "createdb", "psql"}) {
            complete = complete && access((bin + "/" + tool).c_str(), X_OK) == 0;
        }
        if (complete) {
            // The version is kept as a number so that 9 sorts below 15; compared as text it would
            // come out on top.
            found.emplace_back(std::atoi(entry.path().filename().c_str()), bin);
        }
    }
    // A missing installation folder also ends here, because the error-code form of the iterator
    // then yields no entries instead of throwing.
    if (found.empty()) {
        throw std::runtime_error(
            "no PostgreSQL server binaries in /usr/lib/postgresql/*/bin "
            "(install the Debian package postgresql)");
    }
    std::sort(found.begin(), found.end());
    return found.back().second;
}

// A temporary folder the server's user can reach: $TMPDIR when its path is
// short enough for the socket and (as root) others may pass through it.
std::string makeFolder(bool forOtherUser) {
    std::string base = "/tmp";
    const char* tmp = std::getenv("TMPDIR");
    // The limit is 80 - 24 = 56, so at most 55 characters pass. The suffix below adds 20, which
    // gives a folder path of at most 75 and leaves room for the socket's file name.
    if (tmp != nullptr && *tmp != '\0' && std::string(tmp).size() < kMaxSocketDir - 24) {
        struct stat info {};
        if (stat(tmp, &info) == 0 && (!forOtherUser || (info.st_mode & S_IXOTH) != 0)) {
            base = tmp;
        }
    }
    std::string pattern = base + "/quillfern-pg.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed under " + base);
    }
    // Clients of other users (a service under test started unprivileged) reach
    // the socket; the data folder inside stays private to the server.
    chmod(pattern.c_str(), 0755);
    return pattern;
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back. The port is
// released before the server binds it, so another process can take it in between; the
// constructor's retry covers that.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (bind(fd, generic, sizeof address) != 0 || getsockname(fd, generic, &length) != 0) {
        close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// Needed for the socket folder in a URI, where a plain slash would end the host part: /tmp/a
// becomes %2Ftmp%2Fa. The loop variable is unsigned because a negative char would index outside
// the digit table; for a slash, 0x2F, the digits are 2 and F.
std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string describe(const ProcessResult& result) {
    std::string text = result.err.empty() ? result.out : result.err;
    if (result.timedOut) {
        text += " (timed out)";
    }
    return text;
}

}  // namespace

PostgresServer::PostgresServer(PostgresSetup setup)
    : settings_(std::move(setup.settings)), binDir_(findBinDir()) {
    dropPrivileges_ = geteuid() == 0;
    if (dropPrivileges_) {
        const passwd* user = getpwnam(kServerUser);  // NOLINT(concurrency-mt-unsafe)
        if (user == nullptr) {
            throw std::runtime_error(std::string("no user ") + kServerUser +
                                     " to run the PostgreSQL server as");
        }
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
    }
    dir_ = makeFolder(dropPrivileges_);
    dataDir_ = dir_ + "/data";
    logPath_ = dir_ + "/server.log";
    try {
        if (dropPrivileges_ && chown(dir_.c_str(), uid_, gid_) != 0) {
            throw std::runtime_error("cannot hand " + dir_ + " to " + kServerUser);
        }
        if (setup.standbyOf == nullptr) {
            ProcessResult init = runProcess(
                kSetpriv,
                asServerUser({binDir_ + "/initdb", "-D", dataDir_, "-U", "postgres", "-A", "trust",
                              "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"}),
                {{"LC_ALL", "C"}}, kStartTimeout);
            if (init.exitCode != 0) {
                throw std::runtime_error("initdb failed: " + describe(init));
            }
        } else {
            // -R writes standby.signal and primary_conninfo (the primary's
            // socket); the settings given on the command line stay this
            // server's own.
            const PostgresServer& primary = *setup.standbyOf;
            ProcessResult backup =
                runProcess(kSetpriv,
                           asServerUser({binDir_ + "/pg_basebackup", "-D", dataDir_, "-R", "-X",
                                         "stream", "-c", "fast", "--no-sync", "-h", primary.dir_,
                                         "-p", std::to_string(primary.port_), "-U", "postgres"}),
                           {{"LC_ALL", "C"}, {"PGOPTIONS", std::nullopt}}, kStartTimeout);
            if (backup.exitCode != 0) {
                throw std::runtime_error("pg_basebackup failed: " + describe(backup));
            }
        }
        for (int attempt = 1;; ++attempt) {
            port_ = freeLoopbackPort();
            try {
                launch();
                break;
            } catch (const std::runtime_error&) {
                // Someone else took the port meanwhile: try another one.
                if (attempt == kPortAttempts ||
                    logTail().find("could not bind") == std::string::npos) {
                    throw;
                }
            }
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        throw;
    }
}

PostgresServer::~PostgresServer() {
    try {
        // The server has to be gone before its folder is removed, or it could still be writing
        // there.
        stop();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the folder goes anyway
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::vector<std::string> PostgresServer::asServerUser(std::vector<std::string> command) const {
    // setpriv's arguments (without the program itself, which runProcess adds),
    // then env to run in the server's folder: the tests' working folder may be
    // closed to the server's user.
    std::vector<std::string> args;
    if (dropPrivileges_) {
        args = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                "--clear-groups"};
    }
    // Both setpriv and env replace themselves with the command they are given, so the spawned
    // process id ends up being the server's own. stop and the readiness check in launch depend on
    // this.
    args.insert(args.end(), {"--pdeathsig=SIGQUIT", "--", kEnv, "-C", dir_});
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

void PostgresServer::launch() {
    std::vector<std::string> argv = {kSetpriv};
    // An odd time zone for the server, so that a store that works in session
    // time rather than UTC is found out.
    auto command =
        asServerUser({binDir_ + "/postgres", "-D", dataDir_, "-p", std::to_string(port_), "-c",
                      "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + dir_, "-c",
                      "TimeZone=Pacific/Chatham", "-c", "shared_buffers=16MB", "-c",
                      "logging_collector=off", "-c", "log_min_messages=warning"});
    for (const std::string& setting : settings_) {
        command.insert(command.end(), {"-c", setting});
    }
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (auto& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    std::string locale = "LC_ALL=C";
    std::vector<char*> envp = {path.data(), locale.data(), nullptr};

    int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        throw std::runtime_error("cannot open " + logPath_);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
    // A process group of its own, so that crash() reaches every process of
    // the server at once.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kSetpriv, &actions, &attributes, pointers.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(log);
    if (rc != 0) {
        throw std::runtime_error(std::string("cannot start ") + kSetpriv);
    }
    pid_ = pid;

    // The server writes "ready" (a standby: "standby") as the eighth line of
    // postmaster.pid once it accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the PostgreSQL server did not start: " + logTail());
        }
        std::ifstream pidFile(dataDir_ + "/postmaster.pid");
        std::string line;
        std::string first;
        for (int i = 1; i <= 8 && std::getline(pidFile, line); ++i) {
            if (i == 1) {
                first = line;
            }
            const bool accepting = line.rfind("ready", 0) == 0 || line.rfind("standby", 0) == 0;
            if (i == 8 && accepting && first == std::to_string(pid_)) {
                return;
            }
        }
        std::this_thread::sleep_for(kPollStep);
    }
    stop();
    throw std::runtime_error("the PostgreSQL server did not become ready: " + logTail());
}

// Does nothing while the server runs. The old port is reused without the constructor's search for
// another, so this throws if the port has been taken meanwhile.
void PostgresServer::start() {
    if (!running()) {
        launch();
    }
}

void PostgresServer::stop() {
    if (!running()) {
        return;
    }
    kill(pid_, SIGINT);  // fast shutdown
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    // Zero means the child is still running. After the stop limit it is killed, and the blocking
    // wait then reaps it so that no zombie remains.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    pid_ = -1;
}

void PostgresServer::crash() {
    if (!running()) {
        return;
    }
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void PostgresServer::promote() {
    ProcessResult result =
        runProcess(kSetpriv, asServerUser({binDir_ + "/pg_ctl", "promote", "-w", "-D", dataDir_}),
                   {{"LC_ALL", "C"}}, kStartTimeout);
    if (result.exitCode != 0) {
        throw std::runtime_error("pg_ctl promote failed: " + describe(result) + logTail());
    }
}

// The encoded folder stands where a host would, which makes libpq use the Unix socket. The port is
// still needed, since it is part of the socket's file name.
std::string PostgresServer::uri(const std::string& database) const {
    return "postgresql://postgres@" + percentEncoded(dir_) + ":" + std::to_string(port_) + "/" +
           percentEncoded(database);
}

std::string PostgresServer::tcpUri(const std::string& database) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" +
           percentEncoded(database);
}

std::string PostgresServer::createDatabase(const std::vector<std::string>& createdbArgs) {
    // The atomic increment gives concurrent callers different numbers, starting with quillfern_1.
    // A number is used up even when createdb fails.
    std::string name = "quillfern_" + std::to_string(++databases_);
    std::vector<std::string> args = {"-h", dir_, "-p", std::to_string(port_), "-U", "postgres"};
    args.insert(args.end(), createdbArgs.begin(), createdbArgs.end());
    args.push_back(name);
    // PGOPTIONS is taken out of the child's environment, as libpq would otherwise apply the
    // caller's session settings to this connection.
    ProcessResult result = runProcess(binDir_ + "/createdb", args, {{"PGOPTIONS", std::nullopt}});
    if (result.exitCode != 0) {
        throw std::runtime_error("createdb failed: " + describe(result));
    }
    return name;
}

std::string PostgresServer::psql(const std::string& database, const std::string& sql) const {
    ProcessResult result =
        runProcess(binDir_ + "/psql",
                   {"-h", dir_, "-p", std::to_string(port_), "-U", "postgres", "-d", database, "-X",
                    "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql},
                   {{"PGOPTIONS", std::nullopt}});
    if (result.exitCode != 0) {
        throw std::runtime_error("psql failed: " + describe(result));
    }
    return result.out;
}

std::string PostgresServer::logTail() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    constexpr std::size_t kTail = 2000;
    // Keeps the last 2000 bytes, where the cause of a failure is most likely; a missing log gives
    // an empty text.
    return all.size() > kTail ? all.substr(all.size() - kTail) : all;
}

PostgresServer& PostgresServer::shared() {
    // Initialisation of a local static is thread-safe, and if the constructor throws, the next
    // call tries again.
    static const std::unique_ptr<PostgresServer> server = std::make_unique<PostgresServer>();
    return *server;
}

}  // namespace quillfern::testing
