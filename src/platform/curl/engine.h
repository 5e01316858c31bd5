// The engine: the multi handle of one session thread, the per-host slots
// that keep waiting tasks out of libcurl, and the idle timeouts.
#pragma once

#include <curl/curl.h>

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/curl/curl_url_session.h"
#include "platform/curl/transfer.h"

namespace quillfern::platform::curl_impl {

// A finished task waiting for its completion to run.
struct Delivery {
    DataTaskCompletion completion;
    DataPtr body;
    URLResponsePtr response;
    ErrorPtr error;
};

// Owned and used by the session thread alone (the fork handlers excepted,
// which only hold it still).
//
// At most Options::maxConnectionsPerHost tasks of one host (scheme, name and
// port of the task's first URL) are in libcurl at a time; the others wait in
// their host's slot holding only their request (about a kilobyte, where an
// easy handle takes many), and their idle time starts when they leave it.
// libcurl's own limit (CURLMOPT_MAX_HOST_CONNECTIONS) is left unset: with the
// slots it could bind only where redirects lead tasks of several hosts to one,
// and there it would hold tasks inside libcurl, where their idle time runs.
class Engine {
  public:
    explicit Engine(const CurlURLSession::Options& options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Null when libcurl could not make the multi handle.
    CURLM* multi() const { return multi_; }

    // Takes a resumed task: it starts now, or waits for a free slot of its host.
    void enqueue(std::unique_ptr<Transfer> transfer);

    // Runs libcurl, collects finished tasks, fails the idle ones.
    void perform();

    // How long the thread may sleep before libcurl or an idle timeout needs it.
    int pollTimeout() const;

    // The completions due, in the order their tasks finished.
    std::vector<Delivery> takeDeliveries() { return std::exchange(deliveries_, {}); }

    // Ends every task without running its completion; `keep` receives each
    // completion (to keep it alive or let it go).
    void close(void (*keep)(DataTaskCompletion));

  private:
    struct HostSlot {
        long running = 0;
        std::deque<std::unique_ptr<Transfer>> waiting;
    };

    // Starts waiting tasks of `origin` while it has room.
    void fillSlot(const std::string& origin);
    // False when the exchange could not be set up; its completion is then
    // queued with the error.
    bool start(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> detach(CURL* easy);
    void finished(CURL* easy, CURLcode result);
    void fail(std::unique_ptr<Transfer> transfer, ErrorPtr error);
    // Releases the task's slot, starts the next waiting task of its host and
    // queues the completion.
    void complete(std::unique_ptr<Transfer> transfer, DataPtr body, URLResponsePtr response,
                  ErrorPtr error);

    const CurlURLSession::Options options_;
    CURLM* multi_ = nullptr;
    curl_slist* connectTo_ = nullptr;
    std::unordered_map<std::string, HostSlot> hosts_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
    std::vector<Delivery> deliveries_;
};

}  // namespace quillfern::platform::curl_impl
