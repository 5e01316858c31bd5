// The URL session on libcurl.
//
// Threads: every exchange of a session runs on one thread of its own, started
// by the first resumed task, that drives a libcurl multi handle and runs the
// completions. Callers only hand resumed tasks over (under the session's
// mutex) and wake the thread with curl_multi_wakeup.
//
// Exit: libcurl is initialised once, and an atexit handler registered right
// after that stops every session thread before the global cleanups of OpenSSL
// and the C++ runtime run (atexit handlers run in reverse order). libcurl's
// own global cleanup is never called, so it can never run under a transfer.
//
// Fork: pthread_atfork handlers hold every session still between libcurl
// calls while the process forks; in the child the parent's thread, multi
// handle and connections are left untouched (their sockets are shared with
// the parent) and the next resumed task starts a fresh thread.
#include "platform/curl/curl_url_session.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/error.h"

namespace quillfern::platform::curl_impl {
namespace {

using Clock = std::chrono::steady_clock;

// Used when a request gives no usable timeout interval.
constexpr double kDefaultTimeoutInterval = 60.0;
// Whole-exchange limit, as the platform's default resource timeout.
constexpr long kResourceLimitSeconds = 7L * 24 * 60 * 60;
constexpr int kMaxRedirects = 20;
// Longest sleep of an idle session thread between checks.
constexpr int kMaxPollMilliseconds = 60'000;
// How long exit waits for a completion that is running on the session thread.
constexpr auto kExitWaitForCompletion = std::chrono::seconds(2);
// The most body bytes one exchange may bring, counted after content decoding,
// so that neither a huge answer nor a small compressed one that inflates
// without end can fill the host's memory.
constexpr std::size_t kMaxBodyBytes = std::size_t{16} * 1024 * 1024;
// The name of a session thread in top -H, gdb and crash reports (at most 15
// characters).
constexpr const char* kThreadName = "quillfern-url";
// The User-Agent's product when the program's name gives none.
constexpr std::string_view kFallbackProduct = "Quillfern";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// An HTTP token character: visible ASCII letters, digits and these marks,
// whatever the host's locale says of other bytes.
bool isTokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isFieldValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Header fields that the session writes itself; a request's own values for
// them would break the message framing or the connection handling.
bool isSessionManagedField(std::string_view name) {
    static constexpr std::string_view kManaged[] = {
        "Content-Length",   "Transfer-Encoding", "Connection", "Host",   "Keep-Alive",
        "Proxy-Connection", "Upgrade",           "TE",         "Expect",
    };
    return std::any_of(std::begin(kManaged), std::end(kManaged),
                       [&](std::string_view m) { return equalsIgnoringCase(m, name); });
}

// Fields that describe a body; dropped with the body when a redirect turns
// the request into a GET.
bool isBodyField(std::string_view name) {
    static constexpr std::string_view kBodyFields[] = {"Content-Type", "Content-Encoding",
                                                       "Content-Language", "Content-Location"};
    return std::any_of(std::begin(kBodyFields), std::end(kBodyFields),
                       [&](std::string_view m) { return equalsIgnoringCase(m, name); });
}

void removeFields(HeaderFields& fields, bool (*matches)(std::string_view)) {
    fields.erase(std::remove_if(fields.begin(), fields.end(),
                                [&](const auto& field) { return matches(field.first); }),
                 fields.end());
}

struct URLParts {
    std::string scheme;
    std::string host;
    std::string port;
};

std::optional<URLParts> partsOf(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), part, &value, flags) != CURLUE_OK || value == nullptr) {
            curl_free(value);
            return std::nullopt;
        }
        std::string result(value);
        curl_free(value);
        return result;
    };
    auto scheme = get(CURLUPART_SCHEME, 0);
    auto host = get(CURLUPART_HOST, 0);
    if (!scheme || !host) {
        return std::nullopt;
    }
    URLParts parts{*scheme, *host, get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
    std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return parts;
}

// The host a connection limit applies to: scheme, host name and port.
std::string originOf(const std::string& url) {
    auto parts = partsOf(url);
    if (!parts) {
        return url;
    }
    return parts->scheme + "://" + parts->host + ":" + parts->port;
}

std::string hostOf(const std::string& url) {
    auto parts = partsOf(url);
    return parts ? parts->host : url;
}

std::chrono::milliseconds idleTimeoutOf(double interval) {
    if (!(interval > 0.0)) {
        interval = kDefaultTimeoutInterval;
    }
    interval = std::min(interval, static_cast<double>(kResourceLimitSeconds));
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(interval * 1000.0)));
}

}  // namespace

std::string userAgentProduct(std::string_view programName) {
    std::string product;
    std::copy_if(programName.begin(), programName.end(), std::back_inserter(product),
                 [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
    return product.empty() ? std::string(kFallbackProduct) : product;
}

bool ResponseFieldCollector::CountingEqual::operator()(const std::string& a,
                                                       const std::string& b) const {
    ++*count;
    return a == b;
}

void ResponseFieldCollector::addLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new response (an interim one, a redirect hop): only the last counts.
        clear();
        return;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // A folded line continues the field of the line before it.
        auto rest = trimmed(line);
        if (last_ && !rest.empty()) {
            fields_[*last_].second += ' ';
            fields_[*last_].second += rest;
        }
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        last_.reset();
        return;
    }
    std::string_view name = trimmed(line.substr(0, colon));
    std::string_view value = trimmed(line.substr(colon + 1));
    std::string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(), asciiLower);
    auto [it, added] = positions_.try_emplace(std::move(folded), fields_.size());
    if (added) {
        try {
            fields_.emplace_back(std::string(name), std::string(value));
        } catch (...) {
            positions_.erase(it);
            throw;
        }
    } else {
        // Repeated fields are combined, as the platform's dictionary of fields does.
        auto& combined = fields_[it->second].second;
        combined += ", ";
        combined += value;
    }
    last_ = it->second;
}

HeaderFields ResponseFieldCollector::take() {
    HeaderFields fields = std::move(fields_);
    clear();
    return fields;
}

void ResponseFieldCollector::clear() {
    fields_.clear();
    positions_.clear();
    last_.reset();
}

namespace {

// Never destroyed: made on the session thread after the exit handler was
// registered, it would otherwise be gone before that handler stops the thread.
const std::string& userAgent() {
    static const auto* text = new std::string([] {
        const char* program = program_invocation_short_name;
        std::string agent = userAgentProduct(program != nullptr ? program : "");
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        agent += " libcurl/";
        agent += (info != nullptr && info->version != nullptr) ? info->version : LIBCURL_VERSION;
        return agent;
    }());
    return *text;
}

// The platform's error for a libcurl result.
ErrorPtr errorFor(CURLcode result, const std::string& url, const char* detail) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            return makeURLError(NSURLErrorTimedOut, "The request timed out.", url);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return makeURLError(NSURLErrorCannotFindHost,
                                "A server with the specified hostname could not be found.", url);
        case CURLE_COULDNT_CONNECT:
            return makeURLError(NSURLErrorCannotConnectToHost, "Could not connect to the server.",
                                url);
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return makeURLError(NSURLErrorNetworkConnectionLost, "The network connection was lost.",
                                url);
        case CURLE_TOO_MANY_REDIRECTS:
            return makeURLError(NSURLErrorHTTPTooManyRedirects, "Too many HTTP redirects.", url);
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return makeURLError(NSURLErrorBadServerResponse, "The server returned a bad response.",
                                url);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return makeURLError(NSURLErrorServerCertificateUntrusted,
                                "The certificate for this server is invalid. You might be "
                                "connecting to a server that is pretending to be \u201c" +
                                    hostOf(url) +
                                    "\u201d which could put your confidential information at "
                                    "risk.",
                                url);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return makeURLError(NSURLErrorSecureConnectionFailed,
                                "An SSL error has occurred and a secure connection to the server "
                                "cannot be made.",
                                url);
        default: {
            std::string text = "An unknown error occurred";
            std::string reason = (detail != nullptr && *detail != '\0')
                                     ? std::string(detail)
                                     : std::string(curl_easy_strerror(result));
            if (!reason.empty()) {
                text += " (" + reason + ")";
            }
            return makeURLError(NSURLErrorUnknown, text + ".", url);
        }
    }
}

// One resumed task, from resume() to its completion.
struct Transfer {
    Transfer(URLRequest request, DataTaskCompletion completion)
        : request(std::move(request)), completion(std::move(completion)) {}
    ~Transfer() { releaseCurl(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void releaseCurl() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        if (headerList != nullptr) {
            curl_slist_free_all(headerList);
            headerList = nullptr;
        }
    }

    void touch() { lastActivity = Clock::now(); }

    // The request of the current hop (redirects change it).
    URLRequest request;
    DataTaskCompletion completion;
    std::string origin;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    Data body;
    // Set when the body outgrew kMaxBodyBytes and the exchange was cut off.
    bool bodyTooLarge = false;
    ResponseFieldCollector responseFields;
    int redirects = 0;
    std::chrono::milliseconds idleTimeout{0};
    Clock::time_point lastActivity;
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
    char errorText[CURL_ERROR_SIZE] = {};
};

// A finished task waiting for its completion to run.
struct Delivery {
    DataTaskCompletion completion;
    DataPtr body;
    URLResponsePtr response;
    ErrorPtr error;
};

// Process-wide state. Never destroyed: session threads may still use it
// while the process exits.
struct Globals {
    std::mutex mutex;
    std::vector<std::weak_ptr<CurlURLSession::Core>> cores;
    // Held by the fork handlers between prepare and parent/child.
    std::vector<std::shared_ptr<CurlURLSession::Core>> forking;
    // Completions of tasks cut off by exit: kept, never run nor destroyed,
    // since what they hold may already be gone.
    std::mutex cutOffMutex;
    std::vector<DataTaskCompletion> cutOff;
};

Globals& globals() {
    static auto* instance = new Globals;
    return *instance;
}

void keepCutOff(DataTaskCompletion completion) {
    if (!completion) {
        return;
    }
    Globals& g = globals();
    std::lock_guard lock(g.cutOffMutex);
    try {
        g.cutOff.push_back(std::move(completion));
    } catch (...) {
        // Out of memory while exiting: the completion is dropped instead.
    }
}

// ---- libcurl callbacks (C code calls them: nothing may escape) ----

size_t onBody(char* data, size_t size, size_t count, void* context) noexcept {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    if (length > kMaxBodyBytes - transfer->body.size()) {
        // Any return but `length` ends the exchange here, before more arrives.
        transfer->bodyTooLarge = true;
        return 0;
    }
    try {
        transfer->body.insert(transfer->body.end(), data, data + length);
    } catch (...) {
        return 0;
    }
    transfer->touch();
    return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) noexcept {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    transfer->touch();
    try {
        transfer->responseFields.addLine(std::string_view(data, length));
    } catch (...) {
        return 0;
    }
    return length;
}

int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t,
               curl_off_t uploaded) noexcept {
    auto* transfer = static_cast<Transfer*>(context);
    if (downloaded != transfer->downloaded || uploaded != transfer->uploaded) {
        transfer->downloaded = downloaded;
        transfer->uploaded = uploaded;
        transfer->touch();
    }
    return 0;
}

// The thread-owned side of a session: the multi handle and the tasks in it.
class Engine {
  public:
    explicit Engine(const CurlURLSession::Options& options) : options_(options) {
        multi_ = curl_multi_init();
        if (multi_ != nullptr) {
            curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                              std::max(1L, options_.maxConnectionsPerHost));
        }
        for (const auto& entry : options_.connectTo) {
            if (curl_slist* list = curl_slist_append(connectTo_, entry.c_str())) {
                connectTo_ = list;
            }
        }
    }

    ~Engine() {
        if (multi_ != nullptr) {
            curl_multi_cleanup(multi_);
        }
        curl_slist_free_all(connectTo_);
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    CURLM* multi() const { return multi_; }

    void enqueue(std::unique_ptr<Transfer> transfer) {
        std::string origin = originOf(transfer->request.url.absoluteString());
        transfer->origin = origin;
        hosts_[origin].waiting.push_back(std::move(transfer));
        fillSlot(origin);
    }

    // Runs libcurl, collects finished tasks, fails the idle ones.
    void perform() {
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE) {
                finished(message->easy_handle, message->data.result);
            }
        }
        const auto now = Clock::now();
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

    // How long the thread may sleep before libcurl or an idle timeout needs it.
    int pollTimeout() const {
        long curlTimeout = -1;
        curl_multi_timeout(multi_, &curlTimeout);
        long long wait = kMaxPollMilliseconds;
        if (curlTimeout >= 0) {
            wait = std::min<long long>(wait, curlTimeout);
        }
        const auto now = Clock::now();
        for (const auto& entry : running_) {
            const auto deadline = entry.second->lastActivity + entry.second->idleTimeout;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait = std::min<long long>(wait, std::max<long long>(left, 0));
        }
        return static_cast<int>(wait);
    }

    std::vector<Delivery> takeDeliveries() { return std::exchange(deliveries_, {}); }

    // Ends every task without running its completion; `keep` receives each
    // completion (to keep it alive or let it go).
    void close(void (*keep)(DataTaskCompletion)) {
        for (auto& [easy, transfer] : running_) {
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

  private:
    struct HostSlot {
        long running = 0;
        std::deque<std::unique_ptr<Transfer>> waiting;
    };

    // Starts waiting tasks of `origin` while it has room.
    void fillSlot(const std::string& origin) {
        auto it = hosts_.find(origin);
        if (it == hosts_.end()) {
            return;
        }
        HostSlot& slot = it->second;
        while (!slot.waiting.empty() &&
               slot.running < std::max(1L, options_.maxConnectionsPerHost)) {
            auto next = std::move(slot.waiting.front());
            slot.waiting.pop_front();
            if (start(std::move(next))) {
                ++slot.running;
            }
        }
        if (slot.running == 0 && slot.waiting.empty()) {
            hosts_.erase(it);
        }
    }

    // False when the exchange could not be set up; its completion is then
    // queued with the error.
    bool start(std::unique_ptr<Transfer> transfer) {
        transfer->idleTimeout = idleTimeoutOf(transfer->request.timeoutInterval);
        transfer->touch();
        transfer->easy = curl_easy_init();
        if (transfer->easy == nullptr || !configure(*transfer) || !applyHop(*transfer) ||
            curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
            transfer->releaseCurl();
            auto error = errorFor(CURLE_FAILED_INIT, transfer->request.url.absoluteString(),
                                  "the exchange could not be set up");
            deliveries_.push_back(
                {std::move(transfer->completion), nullptr, nullptr, std::move(error)});
            return false;
        }
        CURL* easy = transfer->easy;
        running_.emplace(easy, std::move(transfer));
        return true;
    }

    // Options that stay the same for every hop of a task.
    bool configure(Transfer& transfer) {
        CURL* easy = transfer.easy;
        const long idleMs = static_cast<long>(transfer.idleTimeout.count());
        bool ok = true;
        auto check = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
        check(curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&transfer)));
        check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
        check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
        check(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
        // Redirects are followed here, hop by hop, so that each hop gets the
        // method and body the platform gives it.
        check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
        check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
        check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
        check(
            curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
        if (options_.caFile) {
            check(curl_easy_setopt(easy, CURLOPT_CAINFO, options_.caFile->c_str()));
        }
        if (options_.caDirectory) {
            check(curl_easy_setopt(easy, CURLOPT_CAPATH, options_.caDirectory->c_str()));
        }
        if (connectTo_ != nullptr) {
            check(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo_));
        }
        check(curl_easy_setopt(easy, CURLOPT_TIMEOUT, kResourceLimitSeconds));
        check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, idleMs));
        check(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""));
        check(curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str()));
        check(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
        check(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText));
        check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody));
        check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer)));
        check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader));
        check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer)));
        check(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress));
        check(curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer)));
        check(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
        // A lookup still running when the task ends is left to finish on its own.
        curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
        return ok;
    }

    // Options of the current hop: URL, method, body and header fields.
    bool applyHop(Transfer& transfer) {
        CURL* easy = transfer.easy;
        URLRequest& request = transfer.request;
        if (request.httpMethod.empty()) {
            request.httpMethod = "GET";
        }
        const std::string& method = request.httpMethod;
        if (!isToken(method)) {
            return false;
        }
        bool ok = true;
        auto check = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
        check(curl_easy_setopt(easy, CURLOPT_URL, request.url.absoluteString().c_str()));
        check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr)));
        const bool sendsBody =
            method != "GET" && method != "HEAD" && (method == "POST" || request.httpBody);
        if (method == "HEAD") {
            check(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
        } else if (sendsBody) {
            static const char kEmpty[] = "";
            const Data* body = request.httpBody.get();
            check(curl_easy_setopt(easy, CURLOPT_POST, 1L));
            check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                   static_cast<curl_off_t>(body ? body->size() : 0)));
            check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                                   body && !body->empty() ? static_cast<const void*>(body->data())
                                                          : static_cast<const void*>(kEmpty)));
        } else {
            check(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
        }
        if (method != "GET" && method != "HEAD" && method != "POST") {
            check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
        }

        curl_slist* list = nullptr;
        auto append = [&](const std::string& line) {
            curl_slist* next = curl_slist_append(list, line.c_str());
            if (next == nullptr) {
                ok = false;
            } else {
                list = next;
            }
        };
        for (const auto& [name, value] : request.allHTTPHeaderFields) {
            // Malformed fields are left out rather than let them split the message.
            if (!isToken(name) || !isFieldValue(value) || isSessionManagedField(name)) {
                continue;
            }
            // libcurl sends "Name;" as a field with an empty value.
            std::string line = name;
            if (value.empty()) {
                line += ';';
            } else {
                line += ": ";
                line += value;
            }
            append(line);
        }
        // No "Expect: 100-continue" round trip before a body.
        append("Expect:");
        check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list));
        if (transfer.headerList != nullptr) {
            curl_slist_free_all(transfer.headerList);
        }
        transfer.headerList = list;
        return ok;
    }

    std::unique_ptr<Transfer> detach(CURL* easy) {
        auto it = running_.find(easy);
        auto transfer = std::move(it->second);
        running_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        return transfer;
    }

    void finished(CURL* easy, CURLcode result) {
        if (running_.find(easy) == running_.end()) {
            return;
        }
        auto transfer = detach(easy);
        if (transfer->bodyTooLarge) {
            auto error = makeURLError(NSURLErrorDataLengthExceedsMaximum,
                                      "The resource exceeds the maximum size.",
                                      transfer->request.url.absoluteString());
            fail(std::move(transfer), std::move(error));
            return;
        }
        if (result != CURLE_OK) {
            auto error =
                errorFor(result, transfer->request.url.absoluteString(), transfer->errorText);
            fail(std::move(transfer), std::move(error));
            return;
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
            follow(std::move(transfer), status, location);
            return;
        }
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        auto response = std::make_shared<URLResponse>();
        response->url = effective != nullptr ? effective : transfer->request.url.absoluteString();
        response->statusCode = status;
        response->allHeaderFields = transfer->responseFields.take();
        // Any HTTP response has a body, maybe an empty one.
        auto body = std::make_shared<const Data>(std::move(transfer->body));
        complete(std::move(transfer), std::move(body), std::move(response), nullptr);
    }

    void follow(std::unique_ptr<Transfer> transfer, long status, const std::string& location) {
        const std::string from = transfer->request.url.absoluteString();
        if (transfer->redirects >= kMaxRedirects) {
            fail(std::move(transfer), errorFor(CURLE_TOO_MANY_REDIRECTS, from, nullptr));
            return;
        }
        auto parts = partsOf(location);
        auto next = URL::fromString(location);
        if (!parts || !next || !equalsIgnoringCase(parts->scheme, "https")) {
            fail(std::move(transfer),
                 errorFor(CURLE_UNSUPPORTED_PROTOCOL, location,
                          "a redirect to a URL that is not HTTPS was refused"));
            return;
        }
        URLRequest& request = transfer->request;
        // 301 and 302 after a POST, and 303 after anything but HEAD, continue
        // as GET without a body; 307 and 308 keep the method and the body.
        if (((status == 301 || status == 302) && request.httpMethod == "POST") ||
            (status == 303 && request.httpMethod != "HEAD")) {
            request.httpMethod = "GET";
            request.httpBody = nullptr;
            removeFields(request.allHTTPHeaderFields, &isBodyField);
        }
        // Credentials stay with the origin they were given for.
        if (originOf(from) != originOf(location)) {
            removeFields(request.allHTTPHeaderFields, [](std::string_view name) {
                return equalsIgnoringCase(name, "Authorization") ||
                       equalsIgnoringCase(name, "Cookie");
            });
        }
        request.url = std::move(*next);
        ++transfer->redirects;
        transfer->body.clear();
        transfer->responseFields.clear();
        transfer->downloaded = 0;
        transfer->uploaded = 0;
        transfer->touch();
        if (!applyHop(*transfer) || curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
            fail(std::move(transfer),
                 errorFor(CURLE_FAILED_INIT, location, "the redirect could not be followed"));
            return;
        }
        CURL* easy = transfer->easy;
        running_.emplace(easy, std::move(transfer));
    }

    void fail(std::unique_ptr<Transfer> transfer, ErrorPtr error) {
        complete(std::move(transfer), nullptr, nullptr, std::move(error));
    }

    // Releases the task's slot, starts the next waiting task of its host and
    // queues the completion.
    void complete(std::unique_ptr<Transfer> transfer, DataPtr body, URLResponsePtr response,
                  ErrorPtr error) {
        transfer->releaseCurl();
        deliveries_.push_back({std::move(transfer->completion), std::move(body),
                               std::move(response), std::move(error)});
        const std::string origin = std::move(transfer->origin);
        transfer.reset();
        if (auto it = hosts_.find(origin); it != hosts_.end()) {
            --it->second.running;
        }
        fillSlot(origin);
    }

    CurlURLSession::Options options_;
    CURLM* multi_ = nullptr;
    curl_slist* connectTo_ = nullptr;
    std::unordered_map<std::string, HostSlot> hosts_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
    std::vector<Delivery> deliveries_;
};

// Takes the completion over and lets it go.
void dropCompletion(DataTaskCompletion) {}  // NOLINT(performance-unnecessary-value-param)

}  // namespace

class CurlURLSession::Core : public std::enable_shared_from_this<CurlURLSession::Core> {
  public:
    explicit Core(Options options) : options_(std::move(options)), pid_(getpid()) {}

    ~Core() {
        // Reached only once no thread runs for this core in this process.
        if (thread_ && thread_->joinable()) {
            leftovers_.threads.push_back(thread_.release());
        }
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void submit(std::unique_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            if (exiting_) {
                keepCutOff(std::move(transfer->completion));
            }
            return;
        }
        if (pid_ != getpid()) {
            // Forked without the fork handlers having run.
            forgetParentLocked();
        }
        incoming_.push_back(std::move(transfer));
        if (engine_ == nullptr) {
            startThreadLocked();
        } else if (!wakePending_) {
            wakePending_ = true;
            curl_multi_wakeup(engine_->multi());
        }
    }

    std::thread::id threadId() {
        std::lock_guard lock(mutex_);
        return pid_ == getpid() ? threadId_ : std::thread::id();
    }

    // The session object is going away: stop the thread, drop every task.
    void shutdown() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        auto pending = std::move(incoming_);
        std::unique_ptr<std::thread> thread;
        if (pid_ == getpid() && engine_ != nullptr) {
            stopRequested_ = true;
            curl_multi_wakeup(engine_->multi());
            thread = std::move(thread_);
        }
        lock.unlock();
        if (thread) {
            if (thread->get_id() == std::this_thread::get_id()) {
                // Destroyed from one of its own completions: the thread ends
                // once that completion returns.
                thread->detach();
            } else {
                thread->join();
            }
        }
    }

    // The process is exiting: stop the thread without running completions.
    void stopForExit() {
        std::unique_lock lock(mutex_);
        exiting_ = true;
        closed_ = true;
        for (auto& transfer : incoming_) {
            keepCutOff(std::move(transfer->completion));
        }
        incoming_.clear();
        if (pid_ != getpid() || engine_ == nullptr || !thread_) {
            return;
        }
        stopRequested_ = true;
        curl_multi_wakeup(engine_->multi());
        if (threadId_ == std::this_thread::get_id()) {
            // exit() called from a completion: this thread is the one exiting.
            return;
        }
        if (!finished_.wait_for(lock, kExitWaitForCompletion, [&] { return threadDone_; })) {
            if (inCompletion_) {
                // A completion that does not return must not hold up the exit;
                // its thread will touch nothing once it does.
                abandonedAtExit_ = true;
                leftovers_.threads.push_back(thread_.release());
                return;
            }
            finished_.wait(lock, [&] { return threadDone_; });
        }
        auto thread = std::move(thread_);
        lock.unlock();
        thread->join();
    }

    // Fork handlers: hold the session between libcurl calls while forking.
    void prepareFork() {
        mutex_.lock();
        curlMutex_.lock();
    }

    void afterForkInParent() {
        curlMutex_.unlock();
        mutex_.unlock();
    }

    void afterForkInChild() {
        forgetParentLocked();
        curlMutex_.unlock();
        mutex_.unlock();
    }

  private:
    // Leaves the parent's thread, multi handle, connections and tasks alone:
    // they belong to the parent. The next task starts anew.
    void forgetParentLocked() {
        if (thread_) {
            leftovers_.threads.push_back(thread_.release());
        }
        if (engine_ != nullptr) {
            leftovers_.engines.push_back(engine_);
            engine_ = nullptr;
        }
        for (auto& transfer : incoming_) {
            leftovers_.transfers.push_back(transfer.release());
        }
        incoming_.clear();
        threadId_ = std::thread::id();
        stopRequested_ = false;
        threadDone_ = false;
        wakePending_ = false;
        inCompletion_ = false;
        pid_ = getpid();
    }

    void startThreadLocked() {
        auto engine = std::make_unique<Engine>(options_);
        if (engine->multi() == nullptr) {
            // Tasks wait until a later resume manages to start the thread.
            return;
        }
        // The thread starts with every signal blocked, so that the host's
        // signals are never delivered to it.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            thread_ = std::make_unique<std::thread>(&Core::run, this, shared_from_this(),
                                                    engine.get(), pid_);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            return;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        engine_ = engine.release();
        threadId_ = thread_->get_id();
        threadDone_ = false;
        stopRequested_ = false;
        wakePending_ = false;
    }

    // The session thread. `self` keeps the core alive while it runs.
    void run(const std::shared_ptr<Core>& self, Engine* engine, pid_t pid) {
        (void)self;
        pthread_setname_np(pthread_self(), kThreadName);
        std::unique_ptr<Engine> owned(engine);
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            {
                std::lock_guard lock(mutex_);
                if (pid_ != pid) {
                    static_cast<void>(
                        owned.release());  // in a forked child: the engine is the parent's
                    return;
                }
                if (stopRequested_) {
                    break;
                }
                fresh.swap(incoming_);
                wakePending_ = false;
            }
            std::vector<Delivery> deliveries;
            int wait = 0;
            {
                std::lock_guard curl(curlMutex_);
                for (auto& transfer : fresh) {
                    engine->enqueue(std::move(transfer));
                }
                engine->perform();
                deliveries = engine->takeDeliveries();
                wait = engine->pollTimeout();
            }
            if (!deliver(deliveries, pid)) {
                static_cast<void>(owned.release());
                return;
            }
            // Sleeps until a socket is ready, a timer is due or a resume wakes it;
            // after completions, looks again at once (they may have taken a while).
            if (deliveries.empty()) {
                curl_multi_poll(engine->multi(), nullptr, 0, wait, nullptr);
            }
        }
        bool exiting;
        {
            std::lock_guard lock(mutex_);
            if (abandonedAtExit_) {
                static_cast<void>(owned.release());
                return;
            }
            exiting = exiting_;
            engine_ = nullptr;
        }
        {
            std::lock_guard curl(curlMutex_);
            engine->close(exiting ? &keepCutOff : &dropCompletion);
            owned.reset();
        }
        {
            std::lock_guard lock(mutex_);
            threadDone_ = true;
        }
        finished_.notify_all();
    }

    // Runs completions, one by one, unless the session is stopping. False
    // when the process turned out to be a forked child.
    bool deliver(std::vector<Delivery>& deliveries, pid_t pid) {
        for (auto& delivery : deliveries) {
            {
                std::lock_guard lock(mutex_);
                if (stopRequested_) {
                    if (exiting_) {
                        keepCutOff(std::move(delivery.completion));
                    }
                    continue;
                }
                inCompletion_ = true;
            }
            try {
                delivery.completion(std::move(delivery.body), std::move(delivery.response),
                                    std::move(delivery.error));
            } catch (...) {
                // The completion's own failure ends with it; the session goes on.
            }
            // Released right after it ran, as the platform does.
            delivery.completion = nullptr;
            std::lock_guard lock(mutex_);
            inCompletion_ = false;
            if (pid_ != pid) {
                return false;
            }
        }
        return true;
    }

    const Options options_;
    std::mutex mutex_;
    // Held by the session thread while it is inside libcurl (not while it
    // sleeps), and by the fork handlers.
    std::mutex curlMutex_;
    std::condition_variable finished_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    Engine* engine_ = nullptr;
    std::unique_ptr<std::thread> thread_;
    std::thread::id threadId_;
    pid_t pid_;
    bool wakePending_ = false;
    bool stopRequested_ = false;
    bool threadDone_ = false;
    bool inCompletion_ = false;
    bool closed_ = false;
    bool exiting_ = false;
    bool abandonedAtExit_ = false;
    // What a fork or an exit left behind; kept so that nothing of it is
    // destroyed while it may still be in use.
    struct {
        std::vector<std::thread*> threads;
        std::vector<Engine*> engines;
        std::vector<Transfer*> transfers;
    } leftovers_;
};

namespace {

std::vector<std::shared_ptr<CurlURLSession::Core>> liveCores(Globals& g) {
    std::vector<std::shared_ptr<CurlURLSession::Core>> cores;
    for (const auto& weak : g.cores) {
        if (auto core = weak.lock()) {
            cores.push_back(std::move(core));
        }
    }
    return cores;
}

void stopSessionsForExit() {
    Globals& g = globals();
    std::vector<std::shared_ptr<CurlURLSession::Core>> cores;
    {
        std::lock_guard lock(g.mutex);
        cores = liveCores(g);
    }
    for (auto& core : cores) {
        core->stopForExit();
    }
    // The cores stay referenced: nothing of a session is destroyed at exit.
    static auto* kept = new std::vector<std::shared_ptr<CurlURLSession::Core>>;
    kept->insert(kept->end(), cores.begin(), cores.end());
}

void prepareFork() {
    Globals& g = globals();
    g.mutex.lock();
    g.forking = liveCores(g);
    for (auto& core : g.forking) {
        core->prepareFork();
    }
    g.cutOffMutex.lock();
}

void afterForkInParent() {
    Globals& g = globals();
    g.cutOffMutex.unlock();
    for (auto& core : g.forking) {
        core->afterForkInParent();
    }
    auto held = std::move(g.forking);
    g.forking.clear();
    g.mutex.unlock();
}

void afterForkInChild() {
    Globals& g = globals();
    g.cutOffMutex.unlock();
    for (auto& core : g.forking) {
        core->afterForkInChild();
    }
    auto held = std::move(g.forking);
    g.forking.clear();
    g.mutex.unlock();
}

void ensureCurlGlobal() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Registered after libcurl (and through it OpenSSL) registered theirs,
        // so it runs before them.
        std::atexit([] { stopSessionsForExit(); });
        pthread_atfork([] { prepareFork(); }, [] { afterForkInParent(); },
                       [] { afterForkInChild(); });
    });
}

}  // namespace

CurlURLSession::Options CurlURLSession::Options::fromEnvironment() {
    Options options;
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
        if (value == nullptr || *value == '\0') {
            return std::nullopt;
        }
        return std::string(value);
    };
    options.caFile = variable("SSL_CERT_FILE");
    options.caDirectory = variable("SSL_CERT_DIR");
    return options;
}

CurlURLSession::CurlURLSession() : CurlURLSession(Options::fromEnvironment()) {}

CurlURLSession::CurlURLSession(Options options) {
    ensureCurlGlobal();
    core_ = std::make_shared<Core>(std::move(options));
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    g.cores.erase(std::remove_if(g.cores.begin(), g.cores.end(),
                                 [](const auto& weak) { return weak.expired(); }),
                  g.cores.end());
    g.cores.push_back(core_);
}

CurlURLSession::~CurlURLSession() {
    core_->shutdown();
}

namespace {

class CurlDataTask : public URLSessionDataTask {
  public:
    CurlDataTask(std::shared_ptr<CurlURLSession::Core> core, URLRequest request,
                 DataTaskCompletion completion)
        : core_(std::move(core)),
          transfer_(std::make_unique<Transfer>(std::move(request), std::move(completion))) {}

    void resume() override;

  private:
    std::shared_ptr<CurlURLSession::Core> core_;
    std::mutex mutex_;
    std::unique_ptr<Transfer> transfer_;
};

}  // namespace

std::shared_ptr<URLSessionDataTask> CurlURLSession::dataTask(URLRequest request,
                                                             DataTaskCompletion completion) {
    return std::make_shared<CurlDataTask>(core_, std::move(request), std::move(completion));
}

std::thread::id CurlURLSession::sessionThreadId() const {
    return core_->threadId();
}

namespace {

void CurlDataTask::resume() {
    std::unique_ptr<Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        transfer = std::move(transfer_);
    }
    if (!transfer) {
        return;  // already resumed
    }
    try {
        core_->submit(std::move(transfer));
    } catch (...) {
        // Out of memory: the task cannot start.
    }
}

}  // namespace

}  // namespace quillfern::platform::curl_impl
