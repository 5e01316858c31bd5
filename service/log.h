// The service's log: one line per event on standard error, in logfmt text
// (time=... level=... event=... key=value) or in JSON, one object a line.
//
// Logging never waits for standard error: a line is formatted by the thread
// that logs it and queued (bounded; lines that find the queue full are
// counted and the count logged), and one writer thread writes the queue.
// Lines of one kind (the same event and fields, numbers aside) are written
// at most once a second on average, after a burst of two (so that a source
// that logs once a second itself is never held back by jitter); the ones
// held back are counted, and the count is logged with the next of them or
// once the second is over (repeated=N).
//
// Never log a secret. A DeviceId goes in through deviceIdForLog only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillfern::service {

enum class LogLevel { Error, Warning, Info };
enum class LogFormat { Text, Json };

struct LogField {
    std::string_view key;  // a name of letters, digits and '_'
    std::string value;
};

// The first 8 characters of a DeviceId, which is all a log line may hold of it.
std::string deviceIdForLog(std::string_view deviceId);

// Whether `fd` is the stream the environment's JOURNAL_STREAM ("DEVICE:INODE",
// as systemd sets it) names. `journalStream` is that variable's value or null.
bool isJournalStream(int fd, const char* journalStream) noexcept;

class Logger {
  public:
    using Clock = std::chrono::steady_clock;

    struct Config {
        int fd = 2;
        LogFormat format = LogFormat::Text;
        // Text lines start with the level as journald reads it ("<4>") and
        // leave the time to the journal.
        bool journal = false;
        std::size_t capacity = 4096;  // lines queued at most
        std::chrono::milliseconds repeatWindow{1000};
        // For tests: the clock repeats are timed by, and the wall time
        // lines carry.
        std::function<Clock::time_point()> now = {};
        std::function<std::chrono::system_clock::time_point()> wallNow = {};
    };

    explicit Logger(Config config);
    // Writes what is queued, then ends the writer thread.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(LogLevel level, std::string_view event, std::span<const LogField> fields) noexcept;

    // Returns once every line queued before the call is written, or after
    // `limit`.
    void flush(std::chrono::milliseconds limit = std::chrono::seconds(5)) noexcept;

    // Logs the count of each kind of line held back, once a line of that
    // kind may be written again (at once for every kind, when `all`). The writer thread calls this
    // about once a window, and with `all` when it stops.
    void logRepeats(bool all = false) noexcept;

    // The format of lines logged from now on.
    void setFormat(LogFormat format, bool journal) noexcept;

  private:
    // Lines of one kind that may be written at once; one more each window.
    static constexpr double kRepeatBurst = 2;

    struct Repeat {
        double tokens = kRepeatBurst;
        Clock::time_point last;  // when tokens was last brought up to date
        std::int64_t held = 0;
        // The last held line's contents, for the count's own line.
        LogLevel level = LogLevel::Info;
        std::string event;
        std::vector<std::pair<std::string, std::string>> fields;
    };

    void refill(Repeat& repeat, Clock::time_point now) const;
    std::string format(LogLevel level, std::string_view event, std::span<const LogField> fields,
                       std::optional<std::int64_t> repeated) const;
    // Queues a formatted line; called with mutex_ held.
    void enqueueLocked(std::string line);
    void write();

    const Config config_;
    std::atomic<LogFormat> format_;
    std::atomic<bool> journal_;
    std::mutex mutex_;
    std::condition_variable wake_;     // the writer: lines queued, or stop
    std::condition_variable written_;  // flush(): the writer wrote a batch
    std::vector<std::string> queue_;
    std::uint64_t queuedTotal_ = 0;   // lines ever queued
    std::uint64_t writtenTotal_ = 0;  // of those, lines written (or given up on)
    std::uint64_t dropped_ = 0;       // lines that found the queue full, not yet logged
    std::map<std::string, Repeat> repeats_;
    bool stopping_ = false;
    std::thread writer_;
};

// The process's logger, writing to standard error; text until configured.
Logger& serviceLog();
// Sets the format of serviceLog(); call once at start, before other threads
// log. Text lines use the journal's form when standard error is the journal.
void configureServiceLog(LogFormat format);

// Logs an event on serviceLog().
void logEvent(LogLevel level, std::string_view event,
              std::initializer_list<LogField> fields = {}) noexcept;

// A problem in words: event=problem message="...", level warning.
void logProblem(std::string_view message) noexcept;

}  // namespace quillfern::service
