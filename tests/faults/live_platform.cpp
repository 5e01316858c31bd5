/*
 * Builds the bench the fault tests run on: a local HTTPS service, a session whose connections are
 * steered to it, and a defaults file seeded with known entries, put in place of the library's own
 * services for as long as a LivePlatform lives. Handlers from an OutcomeLog go into the library
 * and write what they receive to state they share with the log, which the waits then read under
 * its mutex. The file helpers turn property lists into comparable key-to-XML maps, so a test can
 * tell whether unrelated entries survived. An ExternalService runs the service as a child process
 * instead, and the readings from /proc and the allocator serve for before-and-after comparisons.
 */
#include "faults/live_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "download_check/download_check_request.h"
#include "download_check/download_report.h"
#include "download_check/response_handler.h"
#include "support/plist_entries.h"
#include "tracker/tracker_access.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLFERN_SANITIZER_ALLOCATOR 1
// Provided by the sanitizer runtime in such builds. It stands in for mallinfo2, which does not
// describe the sanitizer's heap.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// POSIX leaves this declaration to the program. ExternalService passes it on so that the child
// inherits this process's environment.
extern char** environ;

namespace quillfern::faults {

const std::map<std::string, std::string>& otherEntries() {
    static const std::map<std::string, std::string> entries = {
        {"org.example.otherAppLaunched", "<true/>"},
        {"NSWindow Frame Main", "<string>0 0 640 480</string>"},
        {"LaunchCount", "<integer>41</integer>"},
        {"Volume", "<real>0.75</real>"},
        {"Token", "<data>AAECAwQ=</data>"},
        {"Recent", "<array><string>a.txt</string><string>b.txt</string></array>"},
        {"Window", "<dict><key>x</key><integer>10</integer></dict>"},
        {"Disabled", "<false/>"},
    };
    return entries;
}

// Keys and elements go into the text verbatim, so a caller must pass them already escaped and well
// formed. The map's order fixes the order in the file, so equal maps give equal bytes.
std::string plistWith(const std::map<std::string, std::string>& entries) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) {
        text += "\t<key>" + key + "</key>\n\t" + value + "\n";
    }
    return text + "</dict>\n</plist>\n";
}

namespace {

// The XML element of `node`, without the document around it or blanks.
std::string elementOf(plist_t node) {
    std::string text = testing::xmlDocumentOf(node);
    if (text.empty()) {
        return {};
    }
    const std::size_t open = text.find("<plist version=\"1.0\">");
    const std::size_t close = text.rfind("</plist>");
    // Text without the usual wrapper is returned whole rather than cut at a wrong place.
    if (open == std::string::npos || close == std::string::npos) {
        return text;
    }
    // 21 is the length of the opening plist tag searched for above, so the cut starts right after
    // it and ends right before the closing tag.
    text = text.substr(open + 21, close - open - 21);
    std::string compact;
    // Newlines and tabs go wherever they stand, but spaces stay, so "0 0 640 480" comes through
    // unchanged. Two documents that differ just in indentation thus compare equal.
    for (char c : text) {
        if (c != '\n' && c != '\t') {
            compact.push_back(c);
        }
    }
    return compact;
}

}  // namespace

std::optional<std::map<std::string, std::string>> entriesInFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return entriesOf(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

std::optional<std::map<std::string, std::string>> entriesOf(const std::string& bytes) {
    return testing::dictEntriesOf(bytes, [](plist_t value) {
        return std::pair{testing::keyOf(value), elementOf(value)};
    });
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Buffered bytes may reach the disk only at close, so the stream is checked after it; an
    // earlier check could miss a failed write.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The handler's slot in calls and tokens is its index: the second one handed out gets 1 and counts
// its runs in calls[1]. The log keeps just a weak reference to the token, and the local strong one
// ends on return, so the token expires when the last copy of the returned handler is gone. A test
// that keeps a copy itself therefore holds up waitUntilReleased.
CompletionHandler OutcomeLog::handler(std::function<void()> then) {
    auto token = std::make_shared<int>(0);
    std::size_t index = 0;
    {
        std::lock_guard lock(state_->mutex);
        index = state_->calls.size();
        state_->calls.push_back(0);
        state_->tokens.push_back(token);
    }
    // Capturing the shared state, not the log, keeps a late call valid even after the OutcomeLog
    // has been destroyed.
    return [state = state_, defaults = defaults_, token, index, then = std::move(then)](
               std::any result, ErrorPtr error) {
        Outcome outcome;
        // The pointer form of any_cast gives null for an empty result or another type instead of
        // throwing. resultPresent then tells those two cases apart.
        if (const auto* text = std::any_cast<std::string>(&result)) {
            outcome.text = *text;
        }
        outcome.resultPresent = result.has_value();
        outcome.error = std::move(error);
        outcome.thread = std::this_thread::get_id();
        // Read before the outcome is published and outside the lock, so it shows the flag as it
        // stood when the handler was called. Without a store it stays false.
        outcome.flagWhenCalled = defaults && defaults->boolForKey(kLaunchKey);
        {
            // Outcome and run count change under one lock, so a waiter that sees the outcome also
            // sees its count.
            std::lock_guard lock(state->mutex);
            state->outcomes.push_back(std::move(outcome));
            ++state->calls[index];
        }
        state->changed.notify_all();
        // Runs with the mutex released and the outcome recorded, so it may call the log's own
        // methods without deadlock.
        if (then) {
            then();
        }
    };
}

// The count covers the outcomes of all handlers since the log was made, not new ones since the
// last wait. Returns false on timeout.
bool OutcomeLog::waitFor(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->outcomes.size() >= count; });
}

// Polls, because an expiring token notifies nobody. The lock is dropped before each sleep so that
// handlers can still record. A log that handed out no handler counts as released at once.
bool OutcomeLog::waitUntilReleased(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            bool released = true;
            for (const auto& token : state_->tokens) {
                released = released && token.expired();
            }
            if (released) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<Outcome> OutcomeLog::outcomes() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcomes;
}

std::size_t OutcomeLog::count() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcomes.size();
}

std::vector<int> OutcomeLog::callsPerHandler() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::pair<std::string, std::string> endpointHostAndPort() {
    const std::string rest = download_check::endpointText().substr(std::string("https://").size());
    const std::string authority = rest.substr(0, rest.find('/'));
    const auto colon = authority.find(':');
    if (colon == std::string::npos) {
        return {authority, "443"};
    }
    return {authority.substr(0, colon), authority.substr(colon + 1)};
}

namespace {

testing::TrackingServiceOptions forEndpoint(testing::TrackingServiceOptions options) {
    // Replaces the single name localhost with the endpoint's host, the name the session will ask
    // for. Any other list is kept as the test chose it.
    if (options.hostNames == std::vector<std::string>{"localhost"}) {
        options.hostNames = {endpointHostAndPort().first};
    }
    return options;
}

}  // namespace

// temp is declared before service and defaultsPath, so the folder exists when the path is built
// from it. The override is installed last, once everything it hands out is ready.
LivePlatform::LivePlatform(LivePlatformOptions options)
    : service(forEndpoint(options.service)),
      defaultsPath(temp.path() + "/" + kBundleId + ".plist") {
    bundle->identifier = kBundleId;
    bundle->info = std::make_shared<const platform::Dictionary>(platform::Dictionary{
        {"CFBundleName", std::string("Faults")},
        {"CFBundleShortVersionString", std::string("1.0")},
        {"CFBundleVersion", std::string("1")},
    });
    platform::UUID id;
    id.bytes.fill(0x5A);
    facts.identifierForVendor = id;
    facts.name = "Fault bench";
    facts.systemVersion = "12";

    platform::curl_impl::CurlURLSession::Options sessionOptions;
    // An explicit CA file wins over trustService, whichever way that is set.
    if (options.caFile) {
        sessionOptions.caFile = *options.caFile;
    } else if (options.trustService) {
        sessionOptions.caFile = service.caFile();
    } else {
        // A CA of its own, which issued nothing the service shows.
        static const testing::TestCertificateAuthority stranger("Quillfern Stranger CA");
        sessionOptions.caFile = stranger.certificateFile();
    }
    const auto [host, port] = endpointHostAndPort();
    sessionOptions.connectTo.push_back(
        host + ":" + port + ":" +
        options.connectTo.value_or("127.0.0.1:" + std::to_string(service.port())));
    session = std::make_shared<platform::curl_impl::CurlURLSession>(sessionOptions);
    writeFile(defaultsPath, plistWith(otherEntries()));
    defaults = std::make_shared<platform::plist_impl::FileUserDefaults>(defaultsPath);

    platform::Services services;
    services.standardUserDefaults = [d = defaults] { return d; };
    services.mainBundle = [b = bundle] { return b; };
    // The facts are copied here, so changing the facts member later has no effect on new devices.
    // The bundle is shared by pointer, so a test may still change its identifier after
    // construction.
    services.newDevice = [f = facts] { return std::make_unique<testing::FakeDevice>(f); };
    services.sharedSession = [s = session] { return s; };
    installed_.emplace(std::move(services));
}

// The override goes first so that the library stops being handed this session, which is then let
// go while the service, the store and the temporary folder still exist.
LivePlatform::~LivePlatform() {
    installed_.reset();
    session.reset();
}

void LivePlatform::startAttempt(CompletionHandler handler, double timeout,
                                const std::string& endpoint) {
    // Goes straight to the request without looking at the flag, so an attempt is made even when
    // the flag is set.
    std::optional<platform::URLRequest> request = download_check::makeDownloadCheckRequest(
        download_check::getDownloadReport(),
        endpoint.empty() ? download_check::endpointText() : endpoint);
    if (!request) {
        throw std::runtime_error("no request could be made");
    }
    request->timeoutInterval = timeout;
    auto responseHandler = std::make_shared<const download_check::ResponseHandler>(
        detail::TrackerAccess::retain(DownloadTracker::sharedManager()), std::move(handler));
    // From here on the completion holds the response handler, and through it the caller's handler,
    // so an OutcomeLog sees the release once the session drops the completion.
    session
        ->dataTask(std::move(*request),
                   [responseHandler = std::move(responseHandler)](
                       platform::DataPtr body, platform::URLResponsePtr response, ErrorPtr error) {
                       (*responseHandler)(std::move(body), std::move(response), std::move(error));
                   })
        ->resume();
}

bool LivePlatform::flagInFile() const {
    // A new store is opened on the file, so nothing that the defaults member may hold in memory
    // can affect the answer.
    return platform::plist_impl::FileUserDefaults(defaultsPath).boolForKey(kLaunchKey);
}

bool LivePlatform::otherEntriesKept() const {
    auto entries = entriesInFile(defaultsPath);
    if (!entries) {
        return false;
    }
    entries->erase(kLaunchKey);
    // Both sides pass through entriesOf, so they are compared in the same compact form. The maps
    // must match exactly: an added entry gives false just as a lost or changed one does.
    return entries == entriesOf(plistWith(otherEntries()));
}

ExternalService::ExternalService(const std::string& program, const std::string& hostName)
    : caFile_(temp_.path() + "/ca.pem"), log_(temp_.path() + "/requests.log") {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as its
    // standard output stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {program,    "--port", "0",     "--host-name", hostName,
                                     "--ca-out", caFile_,  "--log", log_};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // list has to end in a null pointer.
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno, and takes program as a path
    // without searching PATH.
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
    // "PORT <n>" once it listens.
    std::string line;
    char c = 0;
    // Blocks until a newline, the end of the output or 64 characters. The end can be seen because
    // the parent closed its own write end above; otherwise a child that died silently would leave
    // this read hanging.
    while (line.size() < 64 && ::read(out[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(out[0]);
    if (!line.starts_with("PORT ")) {
        throw std::runtime_error("the service program said: " + line);
    }
    // Skips the five characters of "PORT ", so "PORT 40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

ExternalService::~ExternalService() {
    // The check matters because kill with -1 would signal every process this one may signal.
    // Waiting afterwards reaps the child, and it has ended before temp_ removes its folder.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::size_t ExternalService::requestCount() const {
    // A log that does not exist yet reads as zero requests, since getline fails at once.
    std::ifstream in(log_);
    std::size_t lines = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++lines;
    }
    return lines;
}

namespace {

std::size_t entriesIn(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) {
        throw std::runtime_error(std::string("cannot list ") + folder);
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Leaves out the "." and ".." entries.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

}  // namespace

std::size_t openFileDescriptors() {
    // Less the one that lists the folder.
    return entriesIn("/proc/self/fd") - 1;
}

std::size_t threadCount() {
    return entriesIn("/proc/self/task");
}

std::size_t zombieThreads() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        throw std::runtime_error("cannot list /proc/self/task");
    }
    std::size_t zombies = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        // A thread may end between the listing and this read; the line then stays empty and the
        // thread is not counted.
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ...; the name may hold blanks and parentheses.
        const std::size_t close = line.rfind(')');
        // The state letter stands two places after the last parenthesis: in "42 (a) b) Z 1" that
        // is the Z. X marks a dead thread.
        if (close != std::string::npos && close + 2 < line.size() &&
            (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
            ++zombies;
        }
    }
    ::closedir(dir);
    return zombies;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    // The first two fields are counted in pages, hence the page size below: 2500 resident pages of
    // 4096 bytes make 10,240,000. If the file cannot be read, the result is 0.
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t heapBytesInUse() {
#ifdef QUILLFERN_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    // uordblks covers blocks in use within the arenas and hblkhd those mapped directly, as large
    // ones are; without the second, a large leak could go unseen.
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace quillfern::faults
