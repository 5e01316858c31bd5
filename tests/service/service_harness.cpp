// The service as a child process, and an HTTPS client, for the service tests.
#include "service/service_harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/file_modes.h"

namespace quillfern::testing {

namespace {

// Runs the service as a forked child process and talks to it over HTTPS. ServiceFiles writes the
// certificate and key into a folder; ServiceProcess builds the arguments, forks and execs, then
// reads the child's standard output from a pipe until two lines give the ports. Standard error
// goes to a file instead, which err() reads afresh at each call. pid_ is positive only while a
// child is still to be reaped, and whoever reaps it sets -1, so stop(), kill9() and the destructor
// can follow one another. HttpsClient then sends requests to those ports, and readRows() looks
// into the database file directly.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so a write that fails late still shows in the stream's state and
    // is thrown below.
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

// The certificate names localhost, which is why publicUrl() and adminUrl() use that name and not
// the address. dir_ and ca_ are members declared before the two paths, so both are ready here.
ServiceFiles::ServiceFiles() {
    const TestIdentity identity = ca_.issueServerIdentity({"localhost"});
    certFile_ = dir_.path() + "/cert.pem";
    keyFile_ = dir_.path() + "/key.pem";
    writeFile(certFile_, identity.certificatePem, 0644);
    writeFile(keyFile_, identity.privateKeyPem, 0600);
}

std::string ServiceFiles::database(const std::string& name) const {
    return dir_.path() + "/" + name;
}

void makeWritable(const std::string& database) {
    // The empty suffix stands for the database file itself. The other two files exist only at
    // times, so a missing one is skipped and not an error.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = database + suffix;
        if (std::filesystem::exists(path) && ::chmod(path.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot chmod " + path);
        }
    }
}

namespace {

// What the child writes to its standard error when it cannot exec the
// service, with only calls that are safe between fork and exec.
[[noreturn]] void childFails(const char* what, int error) {
    // An int has at most ten decimal digits, so twelve places are enough. They are filled from the
    // end: for error 13, '3' goes to index 11 and '1' to index 10, n stays at 10 and two bytes are
    // written. The do loop still gives one digit for 0.
    char digits[12];
    std::size_t n = sizeof digits;
    do {
        digits[--n] = static_cast<char>('0' + error % 10);
        error /= 10;
    } while (error > 0 && n > 0);
    const auto put = [](const char* text, std::size_t size) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, size);
    };
    put("test harness: ", 14);
    put(what, std::strlen(what));
    put(" failed: errno ", 15);
    put(digits + n, sizeof digits - n);
    put("\n", 1);
    ::_exit(127);
}

// Takes the raw status from waitpid(), not an exit code.
std::string exitReason(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("killed by signal ") + ::strsignal(WTERMSIG(status));
    }
    return "stopped";
}

}  // namespace

ServiceProcess::ServiceProcess(const ServiceFiles& files, ServiceLaunch launch) {
    std::vector<std::string> args = {QUILLFERN_SERVICE_PROGRAM};
    // Arguments given in launch.args replace the whole set: the listen address, the TLS files, the
    // database, the limits and extraArgs are then all ignored.
    if (launch.args) {
        args.insert(args.end(), launch.args->begin(), launch.args->end());
    } else {
        args.insert(args.end(), {"--listen", launch.listen, "--tls-cert", files.certFile(),
                                 "--tls-key", files.keyFile()});
        if (!launch.database.empty()) {
            args.insert(args.end(), {"--database", launch.database});
        }
        if (!launch.sourceLimits) {
            args.insert(args.end(), {"--rate-limit", "0", "--new-device-limit", "0"});
        }
        args.insert(args.end(), launch.extraArgs.begin(), launch.extraArgs.end());
    }
    // envp, and argv further down, hold pointers into these strings, so neither vector may change
    // before execve. Everything that allocates memory is built before the fork, since the child
    // should make only async-signal-safe calls.
    std::vector<std::string> environment = mergedEnvironment(launch.environment);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // The process id and the counter together give each start its own file, so several services
    // can share one folder without truncating each other's output.
    static int counter = 0;
    errFile_ = files.dir() + "/service-" + std::to_string(::getpid()) + "-" +
               std::to_string(++counter) + ".err";

    int outPipe[2];
    // Close-on-exec keeps both ends out of any program started later. The copies that dup2 makes
    // in the child do not carry the flag, so the service keeps its standard output.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int errFd = ::open(errFile_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    // Prepared before the fork, so that the child has only to apply it.
    const std::optional<FileOverrideDrop> drop =
        launch.fileModesBind ? std::optional<FileOverrideDrop>(std::in_place) : std::nullopt;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        // Relative paths among the arguments now resolve in the test's folder. The exec comes
        // after this, so the program's own path has to be absolute.
        if (::chdir(files.dir().c_str()) != 0) {
            childFails("chdir to the service's folder", errno);
        }
        if (drop) {
            if (const int error = drop->applyInChild(); error != 0) {
                childFails("dropping CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH", error);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails, as it does not return otherwise. The message ends up in
        // errFile_, and the parent sees its pipe close.
        childFails("exec of quillfern-service", errno);
    }
    ::close(outPipe[1]);
    ::close(errFd);
    outFd_ = outPipe[0];

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The final newline matters: a read may end in the middle of a number, and without it "...:41"
    // would match before the remaining "234" arrived. The admin line must follow the public one
    // directly.
    const std::regex ready(
        "listening on https://[^\\n]*:([0-9]+)\\nadmin on https://[^\\n]*:([0-9]+)\\n");
    std::smatch match;
    while (!std::regex_search(out_, match, ready)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{outFd_, POLLIN, 0};
        char buffer[512];
        ssize_t n = 0;
        // The test for time left comes first, because poll() takes a negative timeout as no limit
        // at all.
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            // The destructor does not run when the constructor throws, so the child has to be
            // killed and reaped here.
            kill9();
            throw std::runtime_error(
                "quillfern-service did not get ready: no listening lines within 30 s; stderr: " +
                err());
        }
        if ((n = ::read(outFd_, buffer, sizeof buffer)) <= 0) {
            // Its standard output closed: it ended (or is ending).
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            throw std::runtime_error("quillfern-service did not get ready: it " +
                                     exitReason(status) + "; stderr: " + err());
        }
        // Text is collected over several reads and searched as a whole, so lines split between two
        // reads are still found.
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    publicPort_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    adminPort_ = static_cast<std::uint16_t>(std::stoi(match[2].str()));
}

ServiceProcess::~ServiceProcess() {
    kill9();
    if (outFd_ >= 0) {
        ::close(outFd_);
    }
}

std::string ServiceProcess::publicUrl(const std::string& target) const {
    return "https://localhost:" + std::to_string(publicPort_) + target;
}

std::string ServiceProcess::adminUrl(const std::string& target) const {
    return "https://localhost:" + std::to_string(adminPort_) + target;
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // waitpid with WNOHANG gives 0 while the child runs. Without a child the result is -1, so
        // a second call after the exit was reported returns nothing at once.
        const pid_t ended = pid_ > 0 ? ::waitpid(pid_, &status, WNOHANG) : -1;
        if (ended == pid_ && pid_ > 0) {
            pid_ = -1;
            // A service ended by signal 9 gives 128 + 9 = 137, as a shell would report it.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (ended < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ServiceProcess::stop() {
    // Covers a service that was already stopped, killed or seen to exit; -1 cannot be mistaken for
    // an exit status.
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Whatever the service printed after its two lines.
    char buffer[512];
    ssize_t n = 0;
    // What the child wrote stays in the pipe after its death. The parent closed its own copy of
    // the write end after the fork, so this loop meets the end of the stream and does not wait
    // forever.
    while ((n = ::read(outFd_, buffer, sizeof buffer)) > 0) {
        out_.append(buffer, static_cast<std::size_t>(n));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ServiceProcess::kill9() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::string ServiceProcess::err() const {
    return readFile(errFile_);
}

void ServiceProcess::signal(int signal) const {
    // The child is not reaped here even if the signal ends it, so pid_ stays valid for a later
    // stop() or waitForExit().
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

bool ServiceProcess::waitForErr(const std::string& text, std::size_t times,
                                std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole file is read again each round, so `times` counts from the start of the service
        // and not from this call.
        const std::string now = err();
        std::size_t found = 0;
        // The search goes on one character after each hit, so overlapping hits count too: "aa" is
        // found twice in "aaa".
        for (auto at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) {
            ++found;
        }
        if (found >= times) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Creates the database's schema with a first run of the service, then makes
// the file read-only for the user the next run has (nobody when the tests run
// as root, whom file modes do not stop).
ServiceLaunch readOnlyDatabase(const ServiceFiles& files) {
    {
        // The inner block ends this process before its files are touched.
        ServiceProcess first(files, {.database = files.databaseUrl()});
        if (first.stop() != 0) {
            throw std::runtime_error("the first run failed: " + first.err());
        }
    }
    const std::string db = files.database();
    // remove() does not mind a missing file. The next run then starts from the main file alone.
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");
    if (::chmod(db.c_str(), 0444) != 0) {
        throw std::runtime_error("chmod failed");
    }
    return {.database = files.databaseUrl(), .fileModesBind = true};
}

std::string serviceProgram() {
    return QUILLFERN_SERVICE_PROGRAM;
}

ProcessResult runService(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return runProcess(QUILLFERN_SERVICE_PROGRAM, args, {}, timeout);
}

std::string HttpAnswer::header(const std::string& name) const {
    // Names are stored in lower case, so `name` must be too. An absent field and an empty one both
    // give "".
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    // libcurl takes any count other than the one it passed in as an error and ends the transfer.
    return size * count;
}

std::size_t appendHeader(char* data, std::size_t size, std::size_t count, void* target) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(target);
    std::string line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers.clear();  // a 100 Continue before the answer
    }
    // The status line "HTTP/1.1 200 OK" and the blank line that ends the headers have no colon and
    // are not stored.
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // " text/csv\r\n" becomes "text/csv". For an empty field only "\r\n" is left;
        // find_last_not_of then gives npos, npos + 1 is 0, and the whole value is erased.
        value.erase(value.find_last_not_of("\r\n") + 1);
        auto& entry = headers[name];
        entry = entry.empty() ? value : entry + ", " + value;
    }
    return size * count;
}

}  // namespace

HttpsClient::HttpsClient(const std::string& caFile, const std::string& sourceAddress)
    : curl_(curl_easy_init()) {
    if (curl_ == nullptr) {
        throw std::runtime_error("curl_easy_init failed");
    }
    if (!sourceAddress.empty()) {
        // The "host!" prefix tells libcurl that this is an address or host name, not the name of a
        // network interface. libcurl copies the string, so it may go out of scope.
        const std::string local = "host!" + sourceAddress;
        curl_easy_setopt(curl_, CURLOPT_INTERFACE, local.c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
    // Ignores any proxy set in the environment, which could not reach this loopback service.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
}

HttpsClient::~HttpsClient() {
    curl_easy_cleanup(curl_);
}

HttpAnswer HttpsClient::request(const std::string& method, const std::string& url,
                                const std::optional<std::string>& body,
                                const std::vector<std::string>& headers) {
    HttpAnswer answer;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // The handle keeps its options between requests, so a method set by an earlier call is
    // cleared, and HTTPGET below undoes an earlier POST.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    if (body) {
        // libcurl does not copy this data; the caller's body outlives the transfer. The explicit
        // size lets a body hold zero bytes.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // A POST gets its method from POSTFIELDS above, so it has to come with a body, if only an
    // empty one.
    if (method != "GET" && method != "POST") {
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& header : headers) {
        list = curl_slist_append(list, header.c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer.headers);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    // The list was just freed, so the handle must not keep its pointer.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    long connects = 0;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    // Counts new connections only, 0 when a kept one was reused. It is added before the error
    // check, so failed requests count as well.
    connections_ += connects;
    if (rc != CURLE_OK) {
        throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc));
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

std::string deviceIdOf(std::string_view label) {
    // Two FNV-1a hashes of the label, 64 bits each, in the 8-4-4-4-12 form.
    auto hash = [label](std::uint64_t value) {
        for (const char c : label) {
            // The cast keeps bytes above 0x7F from being sign-extended. The product wraps modulo
            // 2^64, as unsigned arithmetic does.
            value = (value ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        return value;
    };
    const std::uint64_t high = hash(0xcbf29ce484222325ULL);
    // The same start value with its halves swapped, so the two hashes differ. An empty label
    // leaves both as they are and gives CBF29CE4-8422-2325-8422-2325CBF29CE4.
    const std::uint64_t low = hash(0x84222325cbf29ce4ULL);
    // 32 digits, 4 hyphens and the ending zero.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xffff),
                  static_cast<unsigned>(high & 0xffff), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xffffffffffffULL));
    return text;
}

std::string reportJson(const ReportFields& f) {
    // ordered_json keeps the members in this order; the plain json type would sort them by name.
    const nlohmann::ordered_json body = {
        {"BundleId", f.bundleId}, {"AppName", f.appName},         {"BuildVersion", f.buildVersion},
        {"DeviceId", f.deviceId}, {"ModelNumber", f.modelNumber}, {"osVersion", f.osVersion}};
    return body.dump();
}

std::vector<StoredRow> readRows(const std::string& databasePath) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error and not a new, empty database.
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite wants the handle closed even after a failed open.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + databasePath);
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT bundle_id, device_id, app_name, build_version, os_version, "
                       "model_number, first_seen, last_seen, reports FROM installs "
                       "ORDER BY bundle_id, device_id",
                       -1, &stmt, nullptr);
    std::vector<StoredRow> rows;
    auto text = [&](int column) {
        // The text is fetched before its length, the order SQLite asks for, as fetching may
        // convert the value. NULL becomes an empty string.
        const auto* bytes = sqlite3_column_text(stmt, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                     : std::string();
    };
    // stmt stays null when the statement cannot be prepared, for example because the table does
    // not exist; the result is then empty.
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back({text(0), text(1), text(2), text(3), text(4), text(5),
                        sqlite3_column_int64(stmt, 6), sqlite3_column_int64(stmt, 7),
                        sqlite3_column_int64(stmt, 8)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

}  // namespace quillfern::testing
