// quillfern-tracking-service, the program, driven as the demo drives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/curl/curl_url_session.h"
#include "support/cases.h"
#include "support/process.h"
#include "support/tracking_service.h"

// Starts the tracking service program as a child process, talks to it over HTTPS and checks its
// answers, its request log and its exit status. The order matters: the child prints its port once
// it listens, the requests go to that port, a signal ends the child, and the log is read after
// that. The file with the CA certificate links both sides, as the child writes it and the client
// trusts it. A last test starts the program on a port that is already taken.
extern char** environ;

namespace quillfern {
namespace {

using testing::PrintTo;

using namespace std::chrono_literals;
using platform::curl_impl::CurlURLSession;

// Goes to the program as the certificate's host name, into the request URL and into the expected
// Host header, so the three must agree. The .invalid domain is reserved and does not resolve,
// which is why send() redirects the connection.
constexpr const char* kHost = "downloads.quillfern.invalid";

// The program running in a child process, its standard output on a pipe.
class RunningProgram {
  public:
    // Throws when the pipe or the child cannot be made. The destructor does not run after a throw
    // here, so the read end is closed by hand on that path.
    explicit RunningProgram(const std::vector<std::string>& args) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on
        // standard output does not carry the flag and stays open.
        if (pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> argv = {QUILLFERN_TRACKING_SERVICE_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        // The pointers lead into the strings of argv, so argv must not change between this loop
        // and the spawn. The list ends with a null pointer, as exec requires.
        for (auto& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        const int rc =
            posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With a write end still open in this process, readLine() would not see the end of the
        // output when the child exits.
        close(out[1]);
        out_ = out[0];
        if (rc != 0) {
            close(out_);
            throw std::runtime_error("cannot start the program");
        }
    }

    ~RunningProgram() {
        // stop() sets pid_ to -1 once it has reaped the child. Otherwise the child is killed and
        // reaped here, also when a failed assertion leaves the test early.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }

    // The next line of standard output; nothing at its end or after `timeout`
    // (generous: it only stops a hang).
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 30s) {
        // Fixed once, so output that arrives in small pieces does not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // One read can bring more than one line: from "PORT 4321\nrest" this returns "PORT
            // 4321" and keeps "rest" for the next call.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{out_, POLLIN, 0};
            // The remaining time is tested first because poll takes a negative timeout as no
            // limit.
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The exit status after `signal`, or nothing when it did not end in time.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout = 30s) {
        kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes this a poll every 10 ms, so the timeout can take effect; a plain
            // waitpid would block until the child ends.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // Death by a signal becomes 128 plus its number, as in a shell: an unhandled
                // SIGTERM (15) gives 143, which cannot be mistaken for a normal exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Outcome of one request: status stays 0 when no response came, and error is empty on success.
struct Answer {
    long status = 0;
    std::string body;
    std::string error;
};

// Makes one request and blocks until its completion handler has run, so that the tests can be
// written as plain sequences. Throws if no answer comes within 30 seconds.
Answer send(const std::string& caFile, int port, const std::string& method,
            const std::string& body) {
    CurlURLSession::Options options;
    options.caFile = caFile;
    options.connectTo.push_back("::127.0.0.1:" + std::to_string(port));
    CurlURLSession session(options);
    platform::URLRequest request(
        *platform::URL::fromString("https://" + std::string(kHost) + "/api/api/download-check"),
        platform::CachePolicy::UseProtocolCachePolicy, 20);
    request.httpMethod = method;
    request.httpBody = std::make_shared<const platform::Data>(body.begin(), body.end());
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Answer> answer;
    session
        .dataTask(std::move(request),
                  [&](platform::DataPtr data, platform::URLResponsePtr response, ErrorPtr error) {
                      Answer a;
                      a.status = response ? response->statusCode : 0;
                      a.body = data ? std::string(data->begin(), data->end()) : "";
                      a.error = error ? error->localizedDescription() : "";
                      std::lock_guard lock(mutex);
                      answer = a;
                      // Notified with the mutex held, so the waiting thread cannot return and
                      // destroy the condition variable during this call.
                      changed.notify_all();
                  })
        ->resume();
    std::unique_lock lock(mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious wakeups.
    if (!changed.wait_for(lock, 30s, [&] { return answer.has_value(); })) {
        throw std::runtime_error("no answer");
    }
    return *answer;
}

// "PORT 40123" gives 40123. No line, or a line that starts differently, gives nothing.
std::optional<int> portFrom(const std::optional<std::string>& line) {
    if (!line || line->rfind("PORT ", 0) != 0) {
        return std::nullopt;
    }
    return std::stoi(line->substr(5));
}

struct ProgramCase {
    const char* name;
    std::vector<std::string> answerOption;
    int stopSignal;
    long status;
    std::string body;
};

class TrackingServiceProgramTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(TrackingServiceProgramTest, AnswersLogsAndStops) {
    const ProgramCase& c = GetParam();
    testing::TempDir folder;
    const std::string ca = folder.path() + "/ca.pem";
    const std::string log = folder.path() + "/requests.jsonl";
    std::vector<std::string> args = {"--port",   "0", "--host-name", kHost,
                                     "--ca-out", ca,  "--log",       log};
    args.insert(args.end(), c.answerOption.begin(), c.answerOption.end());
    RunningProgram program(args);
    // The program writes the CA file before it prints this line, so the file is complete when
    // send() reads it.
    auto port = portFrom(program.readLine());
    ASSERT_TRUE(port.has_value());

    Answer posted = send(ca, *port, "POST", R"({"BundleId":"b"})");
    EXPECT_EQ(posted.error, "");
    EXPECT_EQ(posted.status, c.status);
    EXPECT_EQ(posted.body, c.body);
    // The scripted answer is for POST; a GET gets 405 in every case but is still logged, hence the
    // two entries below.
    Answer got = send(ca, *port, "GET", "");
    EXPECT_EQ(got.status, 405);

    // Exit status 0 shows that the program took the signal itself and ended in order.
    EXPECT_EQ(program.stop(c.stopSignal), 0);

    std::ifstream lines(log);
    std::vector<nlohmann::json> entries;
    for (std::string line; std::getline(lines, line);) {
        entries.push_back(nlohmann::json::parse(line));
    }
    // The first request is answered before the second is sent, and the program logs before it
    // answers, so the order of the entries is fixed.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["method"], "POST");
    EXPECT_EQ(entries[0]["path"], "/api/api/download-check");
    EXPECT_EQ(entries[0]["body"], R"({"BundleId":"b"})");
    EXPECT_EQ(entries[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(entries[0]["headers"]["Host"], kHost);
    EXPECT_EQ(entries[1]["method"], "GET");
}

// The answer option is split at its first colon, so the body of the 500 case keeps its own colon.
// "204" has no colon and gives an empty body, not the default "{}".
INSTANTIATE_TEST_SUITE_P(Program, TrackingServiceProgramTest,
                         ::testing::Values(ProgramCase{.name = "DefaultAnswerStopsOnTerm",
                                                       .answerOption = {},
                                                       .stopSignal = SIGTERM,
                                                       .status = 200,
                                                       .body = "{}"},
                                           ProgramCase{
                                               .name = "ScriptedAnswerStopsOnInt",
                                               .answerOption = {"--answer", "500:{\"error\":true}"},
                                               .stopSignal = SIGINT,
                                               .status = 500,
                                               .body = "{\"error\":true}"},
                                           ProgramCase{.name = "EmptyBody",
                                                       .answerOption = {"--answer", "204"},
                                                       .stopSignal = SIGTERM,
                                                       .status = 204,
                                                       .body = ""}),
                         testing::CaseName());

// The holder keeps its port for the whole test. The empty standard output shows that no PORT line
// was printed for a port the program did not get.
TEST(TrackingServiceProgram, RefusesABusyPort) {
    testing::TrackingService holder;
    auto result = testing::runProcess(QUILLFERN_TRACKING_SERVICE_PROGRAM,
                                      {"--port", std::to_string(holder.port())}, {}, 30s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("already in use"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace quillfern
