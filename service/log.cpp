// The log's formats, its queue and its writer thread.
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace quillfern::service {

namespace {

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Info:
            break;
    }
    return "info";
}

// The syslog priority journald reads from a "<N>" prefix.
char journalPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return '3';
        case LogLevel::Warning:
            return '4';
        case LogLevel::Info:
            break;
    }
    return '6';
}

// "2027-01-03T11:40:26.123Z"
std::string utcTime(std::chrono::system_clock::time_point when) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm parts{};
    // Lines are formatted on the logging threads as well as on the writer, so this uses the
    // variant that fills the caller's buffer and not a shared static one.
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis % 1000));
    return text;
}

// A logfmt value: bare when it needs no quotes, else quoted with \" \\ and
// control characters escaped, so that a line stays one line.
void appendValue(std::string& line, std::string_view value) {
    // An empty value is quoted too, so that key="" shows that it is there.
    bool bare = !value.empty();
    for (const char c : value) {
        // A plain char may be signed; without the cast, bytes from 0x80 up could compare as below
        // a space. As it is, they go out unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || c == '"' || c == '=' || c == '\\' || u == 0x7f) {
            bare = false;
            break;
        }
    }
    if (bare) {
        line += value;
        return;
    }
    line += '"';
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (u < ' ' || u == 0x7f) {
            char escaped[8];
            // Gives four characters, such as \x1b for an escape byte, which fit the buffer with
            // the ending null.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            line += escaped;
        } else {
            line += c;
        }
    }
    line += '"';
}

// Digit runs as '#': lines that differ only in their numbers (a count, an
// address, a port) are of one kind.
void appendKind(std::string& key, std::string_view text) {
    bool inNumber = false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) {
            key += c;
        } else if (!inNumber) {
            key += '#';
        }
        inNumber = digit;
    }
}

// Builds the key under which repeats are counted. The event name is kept exactly and only field
// values lose their numbers; the level has no part, so the same event at two levels shares one
// allowance.
std::string kindOf(std::string_view event, std::span<const LogField> fields) {
    std::string key(event);
    for (const auto& field : fields) {
        // The null byte separates the fields, so text that moves from one field to the next does
        // not normally give the same key.
        key += '\0';
        key += field.key;
        key += '=';
        appendKind(key, field.value);
    }
    return key;
}

}  // namespace

// substr stops at the end of the text, so an id shorter than eight characters comes back whole.
std::string deviceIdForLog(std::string_view deviceId) {
    return std::string(deviceId.substr(0, 8));
}

// JOURNAL_STREAM holds "device:inode" in decimal, so "8:1234" is compared with st_dev 8 and st_ino
// 1234. The variable is inherited by child processes, also by one whose output was redirected, so
// its presence alone proves nothing; the descriptor has to match.
bool isJournalStream(int fd, const char* journalStream) noexcept {
    if (journalStream == nullptr) {
        return false;
    }
    const std::string_view text(journalStream);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    const auto first = std::from_chars(text.data(), text.data() + colon, device);
    const auto second = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
    // Both numbers must fill their part completely; "8x:12", ":12" and "8:" are refused.
    if (first.ec != std::errc() || first.ptr != text.data() + colon || second.ec != std::errc() ||
        second.ptr != text.data() + text.size()) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

Logger::Logger(Config config)
    : config_(std::move(config)), format_(config_.format), journal_(config_.journal) {
    // Started in the constructor's body, when all the members that write() uses have been
    // initialized.
    writer_ = std::thread([this] { write(); });
}

// Sets the flag under the mutex so that the writer cannot miss it between its check and its wait.
// The join then lasts until the writer has put out the held repeats and the queue.
Logger::~Logger() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

// Builds one complete line with its line break. It takes no lock, and its callers hold none, so
// slow formatting does not hold up other threads; the two settings that can change meanwhile are
// atomic.
std::string Logger::format(LogLevel level, std::string_view event, std::span<const LogField> fields,
                           std::optional<std::int64_t> repeated) const {
    const auto wall = config_.wallNow ? config_.wallNow() : std::chrono::system_clock::now();
    if (format_.load() == LogFormat::Json) {
        nlohmann::ordered_json object;
        object["time"] = utcTime(wall);
        object["level"] = levelName(level);
        object["event"] = event;
        for (const auto& field : fields) {
            // Assignment by key: a field named like an earlier one, such as "time", replaces that
            // value and keeps its place.
            object[std::string(field.key)] = field.value;
        }
        if (repeated) {
            object["repeated"] = *repeated;
        }
        // Bytes that are not UTF-8 (from a peer, say) become U+FFFD.
        return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
    }
    std::string line;
    // The journal stamps the time itself and takes the level from the prefix, so both are left
    // out: <4>event=problem message="disk full", where otherwise the line begins with time= and
    // level=.
    if (journal_.load()) {
        line += '<';
        line += journalPriority(level);
        line += '>';
    } else {
        line += "time=" + utcTime(wall) + " level=" + levelName(level) + ' ';
    }
    line += "event=";
    appendValue(line, event);
    for (const auto& field : fields) {
        line += ' ';
        // The key is written without quoting, so it must have no blanks, quotes or '='.
        line += field.key;
        line += '=';
        appendValue(line, field.value);
    }
    if (repeated) {
        line += " repeated=" + std::to_string(*repeated);
    }
    line += '\n';
    return line;
}

// Adds one token per repeatWindow that has passed, in fractions, up to kRepeatBurst: half a window
// adds 0.5. A time before the last one adds nothing. The caller must hold mutex_, as both fields
// of the entry change.
void Logger::refill(Repeat& repeat, Clock::time_point now) const {
    const double windows = std::chrono::duration<double>(now - repeat.last) /
                           std::chrono::duration<double>(config_.repeatWindow);
    repeat.tokens = std::min(kRepeatBurst, repeat.tokens + std::max(windows, 0.0));
    repeat.last = now;
}

// Limits each kind of line by its own token bucket. With a token the line is queued; without one
// it is only counted, and its latest text kept. The next line of that kind to pass carries the
// count, or logRepeats() reports it if none comes: after five held lines, the next one ends in
// repeated=5.
void Logger::log(LogLevel level, std::string_view event,
                 std::span<const LogField> fields) noexcept {
    try {
        const auto now = config_.now ? config_.now() : Clock::now();
        std::string kind = kindOf(event, fields);
        std::unique_lock lock(mutex_);
        auto [at, isNew] = repeats_.try_emplace(std::move(kind));
        Repeat& repeat = at->second;
        if (isNew) {
            // Starts the clock of a new kind at its first line, so that the refill below adds
            // nothing for the time before it.
            repeat.last = now;
        }
        refill(repeat, now);
        std::optional<std::int64_t> repeated;
        if (repeat.tokens < 1) {
            ++repeat.held;
            repeat.level = level;
            repeat.event = event;
            // Only the newest held line is kept, so memory per kind does not grow with the number
            // of repeats.
            repeat.fields.clear();
            for (const auto& field : fields) {
                repeat.fields.emplace_back(field.key, field.value);
            }
            return;
        }
        repeat.tokens -= 1;
        if (repeat.held > 0) {
            repeated = repeat.held;
        }
        repeat.held = 0;
        // The entry must not be used from here on: while the mutex is free, the writer's sweep may
        // erase it. What the line needs was copied to repeated before.
        lock.unlock();
        std::string line = format(level, event, fields, repeated);
        lock.lock();
        enqueueLocked(std::move(line));
    } catch (...) {
        // Out of memory while logging: nothing left to say it with.
    }
}

// Runs with mutex_ held. A full queue drops the line and counts it, so a logging thread does not
// wait for slow output; write() reports the count.
void Logger::enqueueLocked(std::string line) {
    if (queue_.size() >= config_.capacity) {
        ++dropped_;
        return;
    }
    queue_.push_back(std::move(line));
    ++queuedTotal_;
    // Only the step from empty to one line needs a wake-up, because the writer takes the whole
    // queue at once and does not wait while it holds lines.
    if (queue_.size() == 1) {
        wake_.notify_one();
    }
}

// Affects lines formatted from now on; those already queued keep the form they have.
void Logger::setFormat(LogFormat format, bool journal) noexcept {
    format_ = format;
    journal_ = journal;
}

// Puts out one line for each kind whose held lines have waited until a token came back, and
// forgets kinds with nothing held and a full bucket, which keeps the map small. With `all`, used
// when stopping, it reports every held kind and empties the map. It takes mutex_ itself, so the
// caller must not hold it.
void Logger::logRepeats(bool all) noexcept {
    try {
        const auto now = config_.now ? config_.now() : Clock::now();
        std::vector<Repeat> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto at = repeats_.begin(); at != repeats_.end();) {
                Repeat& repeat = at->second;
                refill(repeat, now);
                if (repeat.held > 0 && (all || repeat.tokens >= 1)) {
                    repeat.tokens -= 1;
                    // The copy must come before the reset below, as it carries the count to
                    // report.
                    ended.push_back(repeat);
                    repeat.held = 0;
                }
                if (all || (repeat.held == 0 && repeat.tokens >= kRepeatBurst)) {
                    at = repeats_.erase(at);
                } else {
                    ++at;
                }
            }
        }
        // Formatting works on the copies with the mutex free; it is taken again for each line only
        // to queue it.
        for (const Repeat& repeat : ended) {
            std::vector<LogField> fields;
            fields.reserve(repeat.fields.size());
            for (const auto& [key, value] : repeat.fields) {
                fields.push_back(LogField{key, value});
            }
            std::string line = format(repeat.level, repeat.event, fields, repeat.held);
            std::lock_guard lock(mutex_);
            enqueueLocked(std::move(line));
        }
    } catch (...) {
    }
}

void Logger::flush(std::chrono::milliseconds limit) noexcept {
    try {
        std::unique_lock lock(mutex_);
        // Fixes the goal at the lines queued so far, so that other threads that keep logging
        // cannot prolong the wait. It ends at the limit even if the goal is not reached.
        const std::uint64_t target = queuedTotal_;
        written_.wait_for(lock, limit, [&] { return writtenTotal_ >= target; });
    } catch (...) {
    }
}

// The writer thread's loop: wait for lines, a stop or the next sweep; add due repeat lines; take
// the whole queue; write it unlocked; then publish the progress. The sweep comes before the swap
// so that its lines go out in the same round.
void Logger::write() {
    std::vector<std::string> batch;
    auto nextSweep = Clock::now() + config_.repeatWindow;
    for (;;) {
        std::uint64_t dropped = 0;
        bool stopping = false;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_until(lock, nextSweep, [this] { return stopping_ || !queue_.empty(); });
            // Copied under the lock and used for the whole round, so a stop that comes later gets
            // a full round of its own, including the final report of repeats.
            stopping = stopping_;
        }
        if (stopping) {
            logRepeats(true);
        } else if (Clock::now() >= nextSweep) {
            logRepeats();
            nextSweep = Clock::now() + config_.repeatWindow;
        }
        {
            std::lock_guard lock(mutex_);
            // batch is empty here, so the queue gets an empty vector back, with the memory of an
            // earlier round.
            batch.swap(queue_);
            dropped = std::exchange(dropped_, 0);
        }
        std::string out;
        for (const auto& line : batch) {
            out += line;
        }
        if (dropped > 0) {
            const LogField field{"count", std::to_string(dropped)};
            // Added straight to the output and not through the queue, which could be full again.
            // It is not counted in writtenTotal_, which must match the queued lines.
            out += format(LogLevel::Warning, "log_lines_dropped", {&field, 1}, std::nullopt);
        }
        std::size_t done = 0;
        while (done < out.size()) {
            // A write may take only part: of 100 bytes with 60 written, the next call starts at
            // byte 60. An interrupted call is repeated.
            const ssize_t n = ::write(config_.fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;  // standard error is gone: nowhere to say so
            }
            done += static_cast<std::size_t>(n);
        }
        {
            std::lock_guard lock(mutex_);
            // Counts the batch even if the output failed, so that flush() does not wait for lines
            // that cannot be written.
            writtenTotal_ += batch.size();
            // Lines queued during the write get another round before the thread ends; the wait
            // returns at once then, as stopping_ stays set.
            if (stopping && queue_.empty()) {
                written_.notify_all();
                return;
            }
        }
        written_.notify_all();
        batch.clear();
    }
}

Logger& serviceLog() {
    // Never destroyed: threads may log until the process ends. What is
    // queued is written at exit.
    static Logger* const logger = [] {
        Logger::Config config;
        config.fd = STDERR_FILENO;
        auto* made = new Logger(std::move(config));
        // Registered while the logger is being made, but run at exit, when the static is set and
        // serviceLog() just returns it.
        std::atexit([] { serviceLog().flush(); });
        return made;
    }();
    return *logger;
}

// The journal is looked for only with the text format, as JSON lines carry no priority prefix.
void configureServiceLog(LogFormat format) {
    serviceLog().setFormat(
        format,
        format == LogFormat::Text && isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
}

void logEvent(LogLevel level, std::string_view event,
              std::initializer_list<LogField> fields) noexcept {
    // The span points into the caller's list, which lives until this call ends; log() keeps no
    // span of it.
    serviceLog().log(level, event, {fields.begin(), fields.size()});
}

// Copying the message can throw, and the try keeps that inside this noexcept function. All
// messages share one event name, so two that differ only in their numbers count as repeats.
void logProblem(std::string_view message) noexcept {
    try {
        const LogField field{"message", std::string(message)};
        serviceLog().log(LogLevel::Warning, "problem", {&field, 1});
    } catch (...) {
    }
}

}  // namespace quillfern::service
