// The service's log: its line formats, the journal's stream, repeats held
// back and counted, and a writer that cannot keep up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log.h"
#include "support/cases.h"

namespace quillfern::service {
namespace {

using testing::PrintTo;
using namespace std::chrono_literals;

// A pipe the logger writes to and the test reads whole lines from.
class LogPipe {
  public:
    LogPipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~LogPipe() {
        closeWriteEnd();
        ::close(fds_[0]);
    }
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;

    int writeEnd() const { return fds_[1]; }
    int readEnd() const { return fds_[0]; }
    void closeWriteEnd() {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }
    // Everything written until the write end closes (the logger is gone and
    // the test closed its own end).
    std::vector<std::string> lines() {
        std::string all;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fds_[0], chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            all.append(chunk, static_cast<std::size_t>(n));
        }
        std::vector<std::string> result;
        for (std::size_t start = 0; start < all.size();) {
            const auto end = all.find('\n', start);
            result.push_back(all.substr(start, end - start));
            start = end == std::string::npos ? all.size() : end + 1;
        }
        return result;
    }

  private:
    int fds_[2] = {-1, -1};
};

const auto kWallTime = std::chrono::system_clock::time_point(1767225600123ms);  // 2026-01-01

struct FormatCase {
    const char* name;
    LogFormat format;
    bool journal;
    LogLevel level;
    std::string event;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string line;
};

class LogFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Each event is one line; values that would break a logfmt line (spaces,
// quotes, '=', line breaks) are quoted and escaped; the journal's form
// leads with the priority and leaves out the time; JSON is one object with
// the level as a member, whatever the bytes.
TEST_P(LogFormatTest, OneLinePerEvent) {
    const FormatCase& row = GetParam();
    LogPipe pipe;
    {
        Logger logger(
            {.fd = pipe.writeEnd(), .format = row.format, .journal = row.journal, .wallNow = [] {
                 return kWallTime;
             }});
        std::vector<LogField> fields;
        for (const auto& [key, value] : row.fields) {
            fields.push_back({key, value});
        }
        logger.log(row.level, row.event, fields);
    }
    pipe.closeWriteEnd();
    const std::vector<std::string> lines = pipe.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], row.line);
    if (row.format == LogFormat::Json) {
        EXPECT_TRUE(nlohmann::json::accept(lines[0])) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LogFormatTest,
    ::testing::Values(
        FormatCase{.name = "TextPlain",
                   .format = LogFormat::Text,
                   .journal = false,
                   .level = LogLevel::Warning,
                   .event = "report_refused",
                   .fields = {{"reason", "rate_limit"}, {"address", "192.0.2.7"}},
                   .line = "time=2026-01-01T00:00:00.123Z level=warning event=report_refused "
                           "reason=rate_limit address=192.0.2.7"},
        FormatCase{.name = "TextQuoted",
                   .format = LogFormat::Text,
                   .journal = false,
                   .level = LogLevel::Error,
                   .event = "problem",
                   .fields = {{"message", "a \"b\"=c\\d\nnext\x01"}, {"empty", ""}},
                   .line = "time=2026-01-01T00:00:00.123Z level=error event=problem "
                           "message=\"a \\\"b\\\"=c\\\\d\\nnext\\x01\" empty=\"\""},
        FormatCase{.name = "JournalWarning",
                   .format = LogFormat::Text,
                   .journal = true,
                   .level = LogLevel::Warning,
                   .event = "problem",
                   .fields = {{"message", "disk full"}},
                   .line = "<4>event=problem message=\"disk full\""},
        FormatCase{.name = "JournalInfo",
                   .format = LogFormat::Text,
                   .journal = true,
                   .level = LogLevel::Info,
                   .event = "started",
                   .fields = {},
                   .line = "<6>event=started"},
        FormatCase{.name = "JsonUnderJournal",
                   .format = LogFormat::Json,
                   .journal = true,
                   .level = LogLevel::Error,
                   .event = "problem",
                   .fields = {{"message", "line\nbreak \xff"}},
                   .line = "{\"time\":\"2026-01-01T00:00:00.123Z\",\"level\":\"error\","
                           "\"event\":\"problem\",\"message\":\"line\\nbreak \xEF\xBF\xBD\"}"}),
    testing::CaseName());

struct JournalCase {
    const char* name;
    // The JOURNAL_STREAM value, made from the pipe's write end's device and
    // inode ("{dev}", "{ino}").
    std::string value;
    bool journal;
};

class JournalStreamTest : public ::testing::TestWithParam<JournalCase> {};

// Only a JOURNAL_STREAM naming this very stream's device and inode counts:
// a variable inherited by a process whose standard error was redirected
// names another file.
TEST_P(JournalStreamTest, NamesTheStream) {
    LogPipe pipe;
    struct stat info {};
    ASSERT_EQ(::fstat(pipe.writeEnd(), &info), 0);
    std::string value = GetParam().value;
    for (const auto& [name, number] :
         {std::pair<std::string, unsigned long long>{"{dev}", info.st_dev},
          {"{ino}", info.st_ino},
          {"{other}", info.st_ino + 1}}) {
        if (const auto at = value.find(name); at != std::string::npos) {
            value.replace(at, name.size(), std::to_string(number));
        }
    }
    EXPECT_EQ(isJournalStream(pipe.writeEnd(), value.c_str()), GetParam().journal) << value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, JournalStreamTest,
    ::testing::Values(JournalCase{.name = "Matches", .value = "{dev}:{ino}", .journal = true},
                      JournalCase{.name = "OtherInode", .value = "{dev}:{other}", .journal = false},
                      JournalCase{.name = "NoColon", .value = "{dev}{ino}", .journal = false},
                      JournalCase{.name = "Trailing", .value = "{dev}:{ino}x", .journal = false},
                      JournalCase{.name = "Empty", .value = "", .journal = false}),
    testing::CaseName());

TEST(JournalStreamTest, UnsetIsNotTheJournal) {
    EXPECT_FALSE(isJournalStream(STDERR_FILENO, nullptr));
}

// A problem repeated many times a second is written twice, then held back
// and counted; the count comes with the next such line a line may be
// written again, or on its own line once it may. Lines that differ only in
// numbers are one kind; others are not held back by them; a source that
// logs about once a second itself is never held back.
TEST(LogRepeatTest, RepeatsAreCountedAndWrittenAtMostOnceASecond) {
    LogPipe pipe;
    auto now = std::chrono::steady_clock::time_point(100s);
    {
        Logger logger({.fd = pipe.writeEnd(),
                       .repeatWindow = 1000ms,
                       .now = [&now] { return now; },
                       .wallNow = [] { return kWallTime; }});
        auto problem = [&](const std::string& message) {
            const LogField field{"message", message};
            logger.log(LogLevel::Warning, "problem", {&field, 1});
        };
        for (int i = 0; i < 50; ++i) {
            problem("a commit of " + std::to_string(i) + " reports failed");
        }
        problem("another problem");
        now += 1500ms;
        problem("a commit of 7 reports failed");  // carries the 48 held back
        for (int i = 0; i < 3; ++i) {
            problem("a commit of 8 reports failed");
        }
        now += 1500ms;
        logger.logRepeats();  // the 3 held back, on a line of their own
        logger.logRepeats();  // nothing more
        for (int i = 1; i <= 5; ++i) {
            now += 990ms;
            problem("still unavailable after " + std::to_string(i) + " s");
        }
    }
    pipe.closeWriteEnd();
    const std::string prefix = "time=2026-01-01T00:00:00.123Z level=warning event=problem ";
    std::vector<std::string> expected = {
        prefix + "message=\"a commit of 0 reports failed\"",
        prefix + "message=\"a commit of 1 reports failed\"",
        prefix + "message=\"another problem\"",
        prefix + "message=\"a commit of 7 reports failed\" repeated=48",
        prefix + "message=\"a commit of 8 reports failed\" repeated=3",
    };
    for (int i = 1; i <= 5; ++i) {
        expected.push_back(prefix + "message=\"still unavailable after " + std::to_string(i) +
                           " s\"");
    }
    EXPECT_EQ(pipe.lines(), expected);
}

// While standard error takes nothing (a full pipe), logging returns at
// once: lines beyond the queue's capacity are dropped and counted, and the
// count is logged once the stream drains. Every line is either written or
// counted.
TEST(LogQueueTest, AStalledStreamDropsAndCountsLines) {
    LogPipe pipe;
    // Fill the pipe so that the writer's next write blocks.
    ASSERT_EQ(::fcntl(pipe.readEnd(), F_SETFL, O_NONBLOCK), 0);
    const int size = ::fcntl(pipe.writeEnd(), F_GETPIPE_SZ);
    ASSERT_GT(size, 0);
    {
        const std::string filler(static_cast<std::size_t>(size), 'f');
        ASSERT_EQ(::write(pipe.writeEnd(), filler.data(), filler.size()), size);
    }
    constexpr int kLines = 200;
    constexpr std::size_t kCapacity = 4;
    std::vector<std::string> lines;
    {
        Logger logger({.fd = pipe.writeEnd(), .capacity = kCapacity});
        for (int i = 0; i < kLines; ++i) {
            // Distinct kinds, so that none is held back as a repeat.
            const LogField field{"kind", std::string(1, static_cast<char>('a' + i % 26)) +
                                             std::string(static_cast<std::size_t>(i / 26), 'z')};
            logger.log(LogLevel::Info, "tick", {&field, 1});
        }
        // Drain the pipe while the logger ends (its destructor writes what
        // is queued and the count).
        ASSERT_EQ(::fcntl(pipe.readEnd(), F_SETFL, 0), 0);
        std::string filler(static_cast<std::size_t>(size), '\0');
        std::size_t read = 0;
        while (read < filler.size()) {
            const ssize_t n = ::read(pipe.readEnd(), filler.data(), filler.size() - read);
            ASSERT_GT(n, 0);
            read += static_cast<std::size_t>(n);
        }
    }
    pipe.closeWriteEnd();
    int written = 0;
    long long dropped = 0;
    for (const std::string& line : pipe.lines()) {
        if (line.find(" event=tick ") != std::string::npos) {
            ++written;
        } else if (const auto at = line.find(" event=log_lines_dropped count=");
                   at != std::string::npos) {
            dropped += std::stoll(line.substr(at + 31));
        } else {
            ADD_FAILURE() << line;
        }
    }
    // At most one batch in the writer's hands and a full queue were kept.
    EXPECT_LE(written, static_cast<int>(2 * kCapacity));
    EXPECT_EQ(written + dropped, kLines);
}

}  // namespace
}  // namespace quillfern::service
