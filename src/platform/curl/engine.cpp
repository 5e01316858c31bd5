/*
 * Runs the exchanges of one session on a libcurl multi handle and turns their ends into
 * deliveries. A task passes from its host's waiting queue through start() into running_, and
 * leaves by finishing, failing or idling too long, which queues a delivery and lets the next
 * waiting task in. The caller enqueues, calls perform(), then takes the deliveries and asks for
 * the poll timeout. Nothing here locks, so calls must not overlap.
 */
#include "platform/curl/engine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/curl/curl_url.h"
#include "platform/curl/url_error.h"

namespace quillfern::platform::curl_impl {
namespace {

// Longest sleep of an idle session thread between checks.
constexpr int kMaxPollMilliseconds = 60'000;

}  // namespace

Engine::Engine(const CurlURLSession::Options& options) : options_(options) {
    multi_ = curl_multi_init();
    for (const auto& entry : options_.connectTo) {
        // On failure curl_slist_append returns null and leaves the old list intact, so only this
        // entry is lost.
        if (curl_slist* list = curl_slist_append(connectTo_, entry.c_str())) {
            connectTo_ = list;
        }
    }
}

Engine::~Engine() {
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
    }
    curl_slist_free_all(connectTo_);
}

void Engine::enqueue(std::unique_ptr<Transfer> transfer) {
    std::string origin = originOf(transfer->request.url.absoluteString());
    // Remembered so that complete() gives back this host's slot even after a redirect to another
    // host.
    transfer->origin = origin;
    hosts_[origin].waiting.push_back(std::move(transfer));
    fillSlot(origin);
}

void Engine::perform() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE) {
            // Removing the easy handle invalidates the message, so its fields are passed by value
            // before finished() detaches it.
            finished(message->easy_handle, message->data.result);
        }
    }
    const auto now = Clock::now();
    // Collected first, because detach() and the tasks started by fail() change running_, which
    // would upset the loop over it.
    std::vector<CURL*> idle;
    for (const auto& [easy, transfer] : running_) {
        if (now - transfer->lastActivity >= transfer->idleTimeout) {
            idle.push_back(easy);
        }
    }
    for (CURL* easy : idle) {
        auto transfer = detach(easy);
        auto error =
            errorFor(CURLE_OPERATION_TIMEDOUT, transfer->request.url.absoluteString(), nullptr);
        fail(std::move(transfer), std::move(error));
    }
}

int Engine::pollTimeout() const {
    long curlTimeout = -1;
    curl_multi_timeout(multi_, &curlTimeout);
    long long wait = kMaxPollMilliseconds;
    // A negative value means libcurl has no timer set. With 2500 ms from libcurl and an idle
    // deadline 800 ms away, the result is 800.
    if (curlTimeout >= 0) {
        wait = std::min<long long>(wait, curlTimeout);
    }
    const auto now = Clock::now();
    for (const auto& entry : running_) {
        const auto deadline = entry.second->lastActivity + entry.second->idleTimeout;
        // Rounded up so that the thread does not wake just before the deadline and spin: 0.4 ms
        // left becomes 1, not 0. An overdue deadline counts as 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        wait = std::min<long long>(wait, std::max<long long>(left, 0));
    }
    return static_cast<int>(wait);
}

void Engine::close(void (*keep)(DataTaskCompletion)) {
    for (auto& [easy, transfer] : running_) {
        // The handle leaves the multi handle before releaseCurl() lets go of it.
        curl_multi_remove_handle(multi_, easy);
        transfer->releaseCurl();
        keep(std::move(transfer->completion));
    }
    running_.clear();
    for (auto& [origin, slot] : hosts_) {
        for (auto& transfer : slot.waiting) {
            keep(std::move(transfer->completion));
        }
    }
    hosts_.clear();
    for (auto& delivery : deliveries_) {
        keep(std::move(delivery.completion));
    }
    deliveries_.clear();
}

void Engine::fillSlot(const std::string& origin) {
    auto it = hosts_.find(origin);
    if (it == hosts_.end()) {
        return;
    }
    HostSlot& slot = it->second;
    // A limit below 1 counts as 1, or tasks would wait for ever. With a limit of 6, five running
    // and three waiting, one starts and two stay.
    while (!slot.waiting.empty() && slot.running < std::max(1L, options_.maxConnectionsPerHost)) {
        auto next = std::move(slot.waiting.front());
        slot.waiting.pop_front();
        // A failed start uses no slot, so the loop goes on to the next task.
        if (start(std::move(next))) {
            ++slot.running;
        }
    }
    // Drops idle hosts so that the map does not grow with every origin seen.
    if (slot.running == 0 && slot.waiting.empty()) {
        hosts_.erase(it);
    }
}

bool Engine::start(std::unique_ptr<Transfer> transfer) {
    if (!transfer->open(options_, connectTo_) ||
        curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
        transfer->releaseCurl();
        auto error = errorFor(CURLE_FAILED_INIT, transfer->request.url.absoluteString(),
                              "the exchange could not be set up");
        // Queued directly, not through complete(), which would give back a slot this task never
        // counted.
        deliveries_.push_back(
            {std::move(transfer->completion), nullptr, nullptr, std::move(error)});
        return false;
    }
    CURL* easy = transfer->easy;
    running_.emplace(easy, std::move(transfer));
    return true;
}

// The handle must be in running_; the lookup is not checked.
std::unique_ptr<Transfer> Engine::detach(CURL* easy) {
    auto it = running_.find(easy);
    auto transfer = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    return transfer;
}

void Engine::finished(CURL* easy, CURLcode result) {
    if (running_.find(easy) == running_.end()) {
        return;
    }
    auto transfer = detach(easy);
    // An end carries an error, a response, or neither, which means another hop follows.
    HopEnd end = transfer->end(result);
    if (end.error) {
        fail(std::move(transfer), std::move(end.error));
        return;
    }
    if (end.response) {
        complete(std::move(transfer), std::move(end.body), std::move(end.response), nullptr);
        return;
    }
    // The next hop of a redirect.
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        auto error = errorFor(CURLE_FAILED_INIT, transfer->request.url.absoluteString(),
                              "the redirect could not be followed");
        fail(std::move(transfer), std::move(error));
        return;
    }
    // The task keeps its slot across the redirect, so the running count stays as it is.
    running_.emplace(easy, std::move(transfer));
}

void Engine::fail(std::unique_ptr<Transfer> transfer, ErrorPtr error) {
    complete(std::move(transfer), nullptr, nullptr, std::move(error));
}

void Engine::complete(std::unique_ptr<Transfer> transfer, DataPtr body, URLResponsePtr response,
                      ErrorPtr error) {
    transfer->releaseCurl();
    deliveries_.push_back(
        {std::move(transfer->completion), std::move(body), std::move(response), std::move(error)});
    // Taken out before the transfer is destroyed, since the slot lookup and fillSlot() still need
    // it.
    const std::string origin = std::move(transfer->origin);
    transfer.reset();
    if (auto it = hosts_.find(origin); it != hosts_.end()) {
        --it->second.running;
    }
    fillSlot(origin);
}

}  // namespace quillfern::platform::curl_impl
