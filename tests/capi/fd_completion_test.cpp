// quillfern_fd_completion and quillfern_fd_close through the C bridge, on real
// pipes: the record's form, long records, full and closed pipes, interrupted
// writes, a descriptor shared by many calls, and the end of the stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <quillfern/quillfern.h>

#include "capi/completion_bridge.h"
#include "download_check/download_check_request.h"
#include "support/cases.h"
#include "support/doubles.h"

namespace quillfern {
namespace {

using testing::PrintTo;

// Writes outcomes into real pipes through the descriptor completion and compares what comes out at
// the other end. The descriptor travels as the context pointer's own value, so there is no memory
// behind it to free. Typically a test takes the write end out of a Pipe, hands it to a call whose
// release closes it, and reads until the stream ends. A write end left open would therefore hang
// the reader, and a record larger than the pipe can hold needs a writer on a thread of its own.
void* contextOf(int fd) {
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
}

// Without a description the key is left out of the user info altogether, which is what the record
// shows as null; an empty description would be a different case.
ErrorPtr makeError(const std::string& domain, std::int64_t code,
                   const std::optional<std::string>& description) {
    Error::UserInfo info;
    if (description) {
        info.emplace(std::string(NSLocalizedDescriptionKey), *description);
    }
    return std::make_shared<const Error>(domain, code, std::move(info));
}

// A pipe whose ends close with the object unless handed over.
struct Pipe {
    Pipe() {
        int ends[2];
        // Throwing from the constructor means that the destructor does not run, so no unset
        // descriptor is ever closed.
        if (::pipe(ends) != 0) {
            throw std::runtime_error("pipe failed");
        }
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    // Skips an end that was handed over. Closing its number a second time could hit an unrelated
    // descriptor that has been given the same number since.
    ~Pipe() {
        closeRead();
        if (writeEnd >= 0) {
            ::close(writeEnd);
        }
    }
    // Two copies would both close the same descriptors.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void closeRead() {
        if (readEnd >= 0) {
            ::close(readEnd);
            readEnd = -1;
        }
    }
    // The write end, now owned by the library's call.
    int handOver() {
        // Clears the member so that the destructor leaves the descriptor alone; from here on,
        // whoever receives the number has to close it.
        int fd = writeEnd;
        writeEnd = -1;
        return fd;
    }
    // Everything until the end of the stream.
    std::string readAll() const {
        // Blocks until no open write end is left. An interrupted read is tried again; any other
        // error ends the loop like the end of the stream and returns what has arrived so far.
        std::string bytes;
        char chunk[4096];
        for (;;) {
            ssize_t got = ::read(readEnd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return bytes;
            }
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // -1 marks an end that this object does not own.
    int readEnd = -1;
    int writeEnd = -1;
};

// Hands the outcome to the bridge as the library does, with the descriptor
// completion and its closing release.
void deliver(int fd, const std::any& result, const ErrorPtr& error) {
    // The handler is a local, so it is gone when this function returns. Callers that read on the
    // same thread depend on the descriptor having been closed by then.
    CompletionHandler handler =
        capi::makeCompletionHandler(quillfern_fd_completion, contextOf(fd), quillfern_fd_close);
    handler(result, error);
}

struct RecordCase {
    const char* name;
    std::any result;
    ErrorPtr error;
    std::string expected;
};

class FdRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(FdRecordTest, WritesOneJsonLineAndClosesTheDescriptor) {
    Pipe pipe;
    // Writing before reading on one thread works only because these records are short enough to
    // fit in the pipe's buffer.
    deliver(pipe.handOver(), GetParam().result, GetParam().error);
    // The release closed the write end: the stream ends after the record.
    EXPECT_EQ(pipe.readAll(), GetParam().expected);
}

// In InvalidUtf8, the byte C3 opens a two-byte sequence but a space follows, so it is replaced by
// U+FFFD, the bytes EF BF BD. ExtremeCode takes the smallest 64-bit value to show that each digit
// of a code survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdRecordTest,
    ::testing::Values(
        RecordCase{
            .name = "Success",
            .result = std::string("Quillfern: SUCCESS- App Download Tracked"),
            .error = nullptr,
            .expected =
                "{\"result\":\"Quillfern: SUCCESS- App Download Tracked\",\"error\":null}\n"},
        RecordCase{.name = "AlreadyTracked",
                   .result = std::any(),
                   .error = makeError("", 477, "Download already tracked for this app"),
                   .expected = "{\"result\":null,\"error\":{\"domain\":\"\",\"code\":477,"
                               "\"description\":\"Download already tracked for this app\"}}\n"},
        RecordCase{
            .name = "FailureWithoutDescription",
            .result = std::string("Quillfern: Error- App download coule not be tracked"),
            .error = makeError("NSURLErrorDomain", -1011, std::nullopt),
            .expected = "{\"result\":\"Quillfern: Error- App download coule not be tracked\","
                        "\"error\":{\"domain\":\"NSURLErrorDomain\",\"code\":-1011,"
                        "\"description\":null}}\n"},
        RecordCase{.name = "ExtremeCode",
                   .result = std::any(),
                   .error = makeError("d", INT64_MIN, "x"),
                   .expected =
                       "{\"result\":null,\"error\":{\"domain\":\"d\",\"code\":-9223372036854775808,"
                       "\"description\":\"x\"}}\n"},
        // Line feeds and quotes are escaped, so the record stays one line.
        RecordCase{.name = "LineFeedsAndQuotes",
                   .result = std::string("a\nb"),
                   .error = makeError("x\"y", 1, "one\ntwo\r"),
                   .expected = "{\"result\":\"a\\nb\",\"error\":{\"domain\":\"x\\\"y\",\"code\":1,"
                               "\"description\":\"one\\ntwo\\r\"}}\n"},
        RecordCase{.name = "InvalidUtf8",
                   .result = std::string("bad \xC3 byte"),
                   .error = nullptr,
                   .expected = "{\"result\":\"bad \xEF\xBF\xBD byte\",\"error\":null}\n"},
        // A result that is not a text reaches C as NULL.
        RecordCase{.name = "NotAText",
                   .result = std::any(42),
                   .error = nullptr,
                   .expected = "{\"result\":null,\"error\":null}\n"}),
    testing::CaseName());

TEST(FdCompletion, ARecordLongerThanPipeBufArrivesWhole) {
    Pipe pipe;
    // With a PIPE_BUF of 4096 this is 20480 bytes. Writes above PIPE_BUF are not atomic, so the
    // system may take them in parts.
    const std::string description(5 * PIPE_BUF, 'd');
    // The capture calls handOver on the test's thread, before the writer starts, so the two
    // threads never touch the Pipe's write end at once.
    std::thread writer([fd = pipe.handOver(), &description] {
        deliver(fd, std::any(), makeError("x", 2, description));
    });
    // Reading comes before the join: a writer blocked on a full pipe finishes only when someone
    // drains it.
    std::string bytes = pipe.readAll();
    writer.join();
    EXPECT_EQ(bytes, "{\"result\":null,\"error\":{\"domain\":\"x\",\"code\":2,\"description\":\"" +
                         description + "\"}}\n");
}

TEST(FdCompletion, AClosedReadingEndNeitherKillsNorLeavesASignal) {
    // SIGPIPE keeps its default action here: raised, it would end the test.
    struct sigaction previous {};
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &defaults, &previous), 0);
    // One size below PIPE_BUF and one above it, to cover both short and long records.
    for (std::size_t size : {std::size_t{10}, std::size_t{3 * PIPE_BUF}}) {
        Pipe pipe;
        // With no reader left, a write fails with EPIPE and raises SIGPIPE.
        pipe.closeRead();
        deliver(pipe.handOver(), std::string(size, 'r'), nullptr);
        sigset_t pending;
        sigemptyset(&pending);
        // A signal that was blocked during the write and then forgotten would still be pending
        // here, and would strike once it was unblocked.
        ASSERT_EQ(sigpending(&pending), 0);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << size;
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(FdCompletion, ANonBlockingFullPipeWaitsUntilThereIsRoom) {
    Pipe pipe;
    // The flag is added to those already set and affects the write end alone, so reading below
    // still blocks as usual.
    ASSERT_EQ(::fcntl(pipe.writeEnd, F_SETFL, ::fcntl(pipe.writeEnd, F_GETFL) | O_NONBLOCK), 0);
    std::string filler;
    const std::string block(1024, 'f');
    // Fills the pipe until a write would block. Only the bytes really taken go into filler, since
    // a non-blocking write may accept part of a block.
    for (;;) {
        ssize_t put = ::write(pipe.writeEnd, block.data(), block.size());
        if (put <= 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        filler.append(block, 0, static_cast<std::size_t>(put));
    }
    // Starts with no room for another block; the reader below then drains the pipe, and the record
    // has to follow the filler without loss.
    std::thread writer([fd = pipe.handOver()] { deliver(fd, std::string("late"), nullptr); });
    std::string bytes = pipe.readAll();
    writer.join();
    EXPECT_EQ(bytes, filler + "{\"result\":\"late\",\"error\":null}\n");
}

// Does nothing, but has to exist: an ignored signal would not interrupt a write.
void noteSignal(int) {}

TEST(FdCompletion, InterruptedAndPartialWritesAreResumed) {
    // A handler without SA_RESTART: a signal cuts a blocked write short.
    struct sigaction previous {};
    struct sigaction interrupting {};
    interrupting.sa_handler = noteSignal;
    sigemptyset(&interrupting.sa_mask);
    interrupting.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);

    Pipe pipe;
    // 65536 bytes where PIPE_BUF is 4096. That fills the usual Linux pipe before the rest of the
    // record is counted, so the writer has to block.
    const std::string description(16 * PIPE_BUF, 'i');
    std::atomic<bool> done{false};
    pthread_t writerThread{};
    std::atomic<bool> started{false};
    std::thread writer([&, fd = pipe.handOver()] {
        writerThread = pthread_self();
        // Set after writerThread is stored. The atomic flag makes the plain pthread_t readable by
        // the test's thread once it sees true.
        started = true;
        deliver(fd, std::any(), makeError("x", 3, description));
        done = true;
    });
    while (!started) {
        std::this_thread::yield();
    }
    // Read a little at a time, interrupting the writer between reads.
    std::string bytes;
    char chunk[512];
    for (;;) {
        // Stops the signals once the record is out. The thread may still end between this check
        // and the signal, but its id stays valid because it is joined only after the loop.
        if (!done) {
            pthread_kill(writerThread, SIGUSR1);
        }
        ssize_t got = ::read(pipe.readEnd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    // Joined before the old handler returns, because the default action of SIGUSR1 would end the
    // process.
    writer.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(bytes, "{\"result\":null,\"error\":{\"domain\":\"x\",\"code\":3,\"description\":\"" +
                         description + "\"}}\n");
}

TEST(FdCompletion, RecordsOnASharedDescriptorNeverInterleave) {
    Pipe pipe;
    constexpr int kThreads = 8;
    constexpr int kRecords = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // Uses the write end without handing it over, and calls the completion directly with no
        // release, so the descriptor stays open from record to record.
        writers.emplace_back([fd = pipe.writeEnd, t] {
            for (int i = 0; i < kRecords; ++i) {
                // Every third record is longer than PIPE_BUF.
                std::size_t size = i % 3 == 0 ? 2 * PIPE_BUF : 100;
                // Each thread writes a letter of its own, from a to h, so that mixed records can
                // be told apart.
                std::string text(size, static_cast<char>('a' + t));
                quillfern_fd_completion(contextOf(fd), text.c_str(), nullptr);
            }
        });
    }
    // Closes the shared end after the last writer, on a thread of its own. If the test joined the
    // writers before reading, they could block on a full pipe for good.
    std::thread closer([&] {
        for (auto& w : writers) {
            w.join();
        }
        ::close(pipe.handOver());
    });
    std::istringstream lines(pipe.readAll());
    closer.join();
    int records = 0;
    for (std::string line; std::getline(lines, line); ++records) {
        // The last argument turns off exceptions, so text that does not parse comes back as a
        // discarded value and can be reported with its line.
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << "interleaved record: " << line.substr(0, 80);
        std::string text = record["result"];
        ASSERT_FALSE(text.empty());
        // Any character other than the first would have come from another thread's record.
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    }
    // 8 threads with 40 records each make 320 lines, so a lost record shows as well.
    EXPECT_EQ(records, kThreads * kRecords);
}

// Through quillfern_log_download: the record, then the end of the stream; a
// call that ends without a completion gives the end alone.
TEST(FdCompletion, TheStreamEndsOnceTheLibraryIsDoneWithTheCall) {
    testing::FakePlatform platform;
    platform.bundle->identifier = "org.quillfern.test.fd";
    // The key is the bundle identifier followed directly by AppLaunched, so the two strings have
    // to change together.
    platform.defaults->set("org.quillfern.test.fdAppLaunched", true);
    {
        Pipe pipe;
        quillfern_log_download(quillfern_fd_completion, contextOf(pipe.handOver()),
                               quillfern_fd_close);
        // Throws on an empty stream or on anything but white space after the value, so this also
        // shows that exactly one record came.
        nlohmann::json record = nlohmann::json::parse(pipe.readAll());
        EXPECT_EQ(record["error"]["code"], 477);
        EXPECT_EQ(record["result"], nullptr);
    }
    // Cleared so that the check gets past the already-tracked answer and reaches the endpoint.
    platform.defaults->set("org.quillfern.test.fdAppLaunched", false);
    {
        Pipe pipe;
        // Called directly because quillfern_log_download takes no endpoint. Nothing is written,
        // yet the release still has to close the pipe, or the read below would never end.
        download_check::startDownloadCheck(
            DownloadTracker::sharedManager(),
            capi::makeCompletionHandler(quillfern_fd_completion, contextOf(pipe.handOver()),
                                        quillfern_fd_close),
            "not a url");
        EXPECT_EQ(pipe.readAll(), "");
    }
}

TEST(FdCompletion, CloseClosesTheDescriptorInTheContext) {
    Pipe pipe;
    // Taken out of the Pipe so that its destructor does not close the same number again.
    int fd = pipe.handOver();
    quillfern_fd_close(contextOf(fd));
    errno = 0;
    // Asking for the flags of a closed descriptor fails with EBADF; errno is cleared first so that
    // the value checked comes from this call.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quillfern
