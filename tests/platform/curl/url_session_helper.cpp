// A small host process for the session tests that need a process of their own:
// exiting with exchanges in flight, forking, and a program name of its own
// (the test gives it the argv[0] to try).
//
//   url_session_helper MODE PORT
//
// PORT is a tracking service on 127.0.0.1 whose CA SSL_CERT_FILE names. The
// session is the production one, made the way the library makes it and never
// destroyed. Exit status 0 means the mode did what it should; other values
// say what went wrong (see the modes).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_services.h"
#include "platform/url_session.h"

namespace {

using namespace quillfern::platform;
using quillfern::ErrorPtr;
using namespace std::chrono_literals;

URLSession& session() {
    static auto* instance = new std::shared_ptr<URLSession>(linux_impl::makeSharedSession());
    return **instance;
}

struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    long status = 0;
    std::string body;
    long long errorCode = 0;
    std::string errorText;

    bool wait(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return done; });
    }

    void report(const char* what) {
        std::lock_guard lock(mutex);
        std::fprintf(stderr, "helper: %s: status %ld, body '%s', error %lld %s\n", what, status,
                     body.c_str(), errorCode, errorText.c_str());
    }

    bool is(long expectedStatus, const std::string& expectedBody) {
        std::lock_guard lock(mutex);
        return done && status == expectedStatus && body == expectedBody;
    }
};

std::shared_ptr<Answer> start(const std::string& url, std::function<void()> afterAnswer = nullptr) {
    auto answer = std::make_shared<Answer>();
    auto parsed = URL::fromString(url);
    if (!parsed) {
        std::fprintf(stderr, "helper: bad URL %s\n", url.c_str());
        std::exit(90);
    }
    URLRequest request(*parsed, CachePolicy::UseProtocolCachePolicy, 30.0);
    session()
        .dataTask(std::move(request),
                  [answer, afterAnswer](DataPtr body, URLResponsePtr response, ErrorPtr error) {
                      {
                          std::lock_guard lock(answer->mutex);
                          answer->done = true;
                          if (response) {
                              answer->status = response->statusCode;
                          }
                          if (body) {
                              answer->body.assign(body->begin(), body->end());
                          }
                          if (error) {
                              answer->errorCode = error->code();
                              answer->errorText = error->localizedDescription();
                          }
                      }
                      answer->changed.notify_all();
                      if (afterAnswer) {
                          afterAnswer();
                      }
                  })
        ->resume();
    return answer;
}

// Made before the session, so that exit destroys it only after the session
// has stopped; completions that still ran would find it gone.
std::mutex answersMutex;
std::vector<std::string> answersSeen;

// Exchanges one after another, each started by the completion of the last,
// so that completions keep running until the process ends.
void startChain(const std::string& url) {
    start(url, [url] {
        {
            std::lock_guard lock(answersMutex);
            answersSeen.push_back(url);
            if (answersSeen.size() > 10'000) {
                answersSeen.clear();
            }
        }
        startChain(url);
    });
}

// 100 exchanges that the service keeps going (a body that trickles for
// minutes), three chains of quick exchanges on another host name, and a probe
// there that the service answers once the first six of the 100 are under way.
// Returns the probe.
std::shared_ptr<Answer> startInFlight(const std::string& port, std::function<void()> onProbe) {
    for (int i = 0; i < 100; ++i) {
        start("https://127.0.0.1:" + port + "/stall/" + std::to_string(i));
    }
    for (int i = 0; i < 3; ++i) {
        startChain("https://localhost:" + port + "/chain/" + std::to_string(i));
    }
    return start("https://localhost:" + port + "/probe", std::move(onProbe));
}

int exitWithTasksInFlight(const std::string& mode, const std::string& port) {
    if (mode == "exit-in-completion") {
        startInFlight(port, [] { std::exit(0); });
        std::this_thread::sleep_for(30s);
        return 3;  // the completion never ran
    }
    std::function<void()> onProbe;
    if (mode == "exit-while-completion-hangs") {
        // A host completion that never returns must not hold up the exit.
        onProbe = [] { std::this_thread::sleep_for(std::chrono::hours(1)); };
    }
    auto probe = startInFlight(port, onProbe);
    if (!probe->wait(30s)) {
        return 3;
    }
    if (mode == "exit-call" || mode == "exit-while-completion-hangs") {
        std::exit(0);
    }
    return 0;  // returning from main
}

// The session has run a task and has one in flight when the process forks;
// the child's task must be answered, and the parent's session must go on.
int forkWithSession(const std::string& port) {
    const std::string base = "https://127.0.0.1:" + port;
    auto first = start(base + "/first");
    if (!first->wait(30s) || !first->is(200, "first")) {
        return 10;
    }
    auto slow = start(base + "/slow");
    // Gives the slow exchange time to reach the service; not needed for
    // correctness.
    std::this_thread::sleep_for(200ms);

    const pid_t child = fork();
    if (child < 0) {
        return 11;
    }
    if (child == 0) {
        // _exit: what the parent's threads held looks leaked to LeakSanitizer
        // in the child, where those threads do not exist.
        auto answer = start(base + "/child");
        if (!answer->wait(30s)) {
            _exit(20);
        }
        if (!answer->is(200, "child")) {
            answer->report("child");
            _exit(21);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return 12;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "helper: child ended with status %d\n", status);
        return 13;
    }
    if (!slow->wait(30s) || !slow->is(200, "slow")) {
        return 14;
    }
    auto after = start(base + "/after");
    if (!after->wait(30s) || !after->is(200, "after")) {
        return 15;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: url_session_helper MODE PORT\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string port = argv[2];
    if (mode == "fork") {
        return forkWithSession(port);
    }
    if (mode == "get") {
        // One exchange; the service records what the request carried.
        auto answer = start("https://127.0.0.1:" + port + "/get");
        return answer->wait(30s) && answer->is(200, "{}") ? 0 : 30;
    }
    if (mode == "exit-return" || mode == "exit-call" || mode == "exit-in-completion" ||
        mode == "exit-while-completion-hangs") {
        return exitWithTasksInFlight(mode, port);
    }
    std::fprintf(stderr, "helper: unknown mode %s\n", mode.c_str());
    return 2;
}
