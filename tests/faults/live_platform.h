// The library on its real Linux layers for fault and stress tests: the real
// URL session, JSON layer and defaults file, against the local HTTPS tracking
// service, with only the bundle and the device facts as doubles. The compiled
// endpoint keeps its name; the session's connections to it go to the service.
#pragma once

#include <quillfern/DownloadTracker.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "platform/curl/curl_url_session.h"
#include "platform/plist/file_user_defaults.h"
#include "platform/services.h"
#include "seams/services_override.h"
#include "support/doubles.h"
#include "support/process.h"
#include "support/tracking_service.h"

namespace quillfern::faults {

inline constexpr const char* kBundleId = "org.example.faults";
inline constexpr const char* kLaunchKey = "org.example.faultsAppLaunched";

// Waits are bounded only so that a fault cannot hang the run; they are
// generous for sanitizer builds.
inline constexpr auto kAnswerWait = std::chrono::seconds(60);

// Entries of other kinds and of other apps that every defaults file of these
// tests starts with, as XML elements of a property list dictionary.
const std::map<std::string, std::string>& otherEntries();

// An XML property list whose dictionary holds `entries` (key -> XML element).
std::string plistWith(const std::map<std::string, std::string>& entries);

// Each key of the property list dictionary in `bytes` with the XML of its
// value; nothing when the bytes are not a dictionary.
std::optional<std::map<std::string, std::string>> entriesOf(const std::string& bytes);
// The same for the file at `path`; nothing when it is absent.
std::optional<std::map<std::string, std::string>> entriesInFile(const std::string& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// The host's view of one outcome.
struct Outcome {
    std::optional<std::string> text;  // the result, when it is a text
    bool resultPresent = false;
    ErrorPtr error;
    std::thread::id thread;
    bool flagWhenCalled = false;  // as this process's store read it
};

// Hands out completion handlers and records what each receives. Each handler
// holds a token that only the library's copy keeps alive, so that a test can
// tell when the library has let go of every handler (after which none can run
// again).
class OutcomeLog {
  public:
    explicit OutcomeLog(std::shared_ptr<platform::UserDefaults> defaults = nullptr)
        : defaults_(std::move(defaults)) {}

    CompletionHandler handler(std::function<void()> then = nullptr);

    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = kAnswerWait) const;
    // True once every handler handed out has been released by the library.
    bool waitUntilReleased(std::chrono::milliseconds timeout = kAnswerWait) const;

    std::vector<Outcome> outcomes() const;
    std::size_t count() const;
    // How many times each handler ran, by the order it was handed out.
    std::vector<int> callsPerHandler() const;

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<Outcome> outcomes;
        std::vector<int> calls;
        std::vector<std::weak_ptr<void>> tokens;
    };
    std::shared_ptr<platform::UserDefaults> defaults_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The tracking service program (quillfern-tracking-service) in a process of
// its own, answering every report with 200 and "{}": for measurements of
// this process that the service's own memory and threads must not blur.
class ExternalService {
  public:
    // `program`: the service program's path; `hostName`: the name its
    // certificate is for.
    ExternalService(const std::string& program, const std::string& hostName);
    ~ExternalService();
    ExternalService(const ExternalService&) = delete;
    ExternalService& operator=(const ExternalService&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& caFile() const { return caFile_; }
    // Requests it has logged so far.
    std::size_t requestCount() const;

  private:
    testing::TempDir temp_;
    std::string caFile_;
    std::string log_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

struct LivePlatformOptions {
    testing::TrackingServiceOptions service;
    // The session trusts the service's CA; false: only the system store.
    bool trustService = true;
    // Trust this CA file instead of the in-process service's.
    std::optional<std::string> caFile;
    // Where the session's connections to the endpoint go; empty: the service.
    std::optional<std::string> connectTo;
};

class LivePlatform {
  public:
    explicit LivePlatform(LivePlatformOptions options = {});
    ~LivePlatform();
    LivePlatform(const LivePlatform&) = delete;
    LivePlatform& operator=(const LivePlatform&) = delete;

    // Starts one attempt exactly as logDownload does with the flag clear, but
    // with a request idle timeout of `timeout` seconds and to `endpoint`
    // (empty: the compiled one).
    void startAttempt(CompletionHandler handler, double timeout, const std::string& endpoint = {});

    // The flag as a fresh reader of the file sees it.
    bool flagInFile() const;
    // True when the file still holds every entry it started with, each with
    // its value, whatever became of the flag.
    bool otherEntriesKept() const;

    testing::TempDir temp;
    testing::TrackingService service;
    std::string defaultsPath;
    std::shared_ptr<testing::FakeBundle> bundle = std::make_shared<testing::FakeBundle>();
    testing::FakeDeviceFacts facts;
    std::shared_ptr<platform::curl_impl::CurlURLSession> session;
    std::shared_ptr<platform::plist_impl::FileUserDefaults> defaults;

  private:
    std::optional<platform::ScopedServicesOverride> installed_;
};

// The compiled endpoint's host and port.
std::pair<std::string, std::string> endpointHostAndPort();

// Process-wide readings for leak checks.
std::size_t openFileDescriptors();
std::size_t threadCount();
// Threads of this process in the zombie state.
std::size_t zombieThreads();
std::size_t residentBytes();
// Bytes the allocator has handed out and not got back (the sanitizer's
// allocator when there is one, else glibc's).
std::size_t heapBytesInUse();

}  // namespace quillfern::faults
