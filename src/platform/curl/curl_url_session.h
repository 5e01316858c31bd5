// The URL session on libcurl's multi interface: one background thread per
// session, started by the first resumed task, that runs every exchange and
// every completion.
//
// HTTPS only, redirects included; certificates and host names are always
// verified. Proxies come from libcurl's environment variables (https_proxy,
// all_proxy, no_proxy), read by libcurl as each connection is made. A
// request's timeout interval is an idle timeout: the task fails with
// NSURLErrorTimedOut once no bytes have moved for that long, counted from the
// moment its exchange starts (a task waiting for a free connection is not
// idle); the whole exchange is limited to seven days.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/url_session.h"

namespace quillfern::platform::curl_impl {

// The product token of the User-Agent for a program named `programName`:
// its visible ASCII token characters, in order (anything else is dropped, so
// that no name can break the request's header); "Quillfern" when none is left.
std::string userAgentProduct(std::string_view programName);

// The header fields of one response, collected line by line as libcurl hands
// them over, in linear time however many fields come. Fields of the same name
// (in any case) are combined into the first one's place, their values joined
// with ", " in the order they came, as the platform's dictionary of fields
// does; a folded line continues the field of the line before it; a status line
// starts a new response (an interim one, a redirect hop), and only the last
// one counts.
class ResponseFieldCollector {
  public:
    ResponseFieldCollector() = default;
    // Not copied nor moved: the name lookup counts into this object.
    ResponseFieldCollector(const ResponseFieldCollector&) = delete;
    ResponseFieldCollector& operator=(const ResponseFieldCollector&) = delete;

    void addLine(std::string_view line);
    const HeaderFields& fields() const { return fields_; }
    // The fields so far; the collector starts empty again.
    HeaderFields take();
    void clear();
    // How many times two field names have been compared since construction.
    std::size_t nameComparisons() const { return comparisons_; }

  private:
    struct CountingEqual {
        std::size_t* count;
        bool operator()(const std::string& a, const std::string& b) const;
    };

    HeaderFields fields_;
    std::size_t comparisons_ = 0;
    // Lowercased name -> index in fields_.
    std::unordered_map<std::string, std::size_t, std::hash<std::string>, CountingEqual> positions_{
        0, std::hash<std::string>(), CountingEqual{&comparisons_}};
    // The field of the last line, which a folded line continues.
    std::optional<std::size_t> last_;
};

class CurlURLSession : public URLSession {
  public:
    struct Options {
        // Trust anchors. Unset members use the system store's file and folder.
        std::optional<std::string> caFile;
        std::optional<std::string> caDirectory;
        // libcurl connect-to entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"):
        // the URL keeps its host name, the connection goes elsewhere.
        std::vector<std::string> connectTo;
        // Exchanges that run at once against one host (scheme, name and port);
        // further tasks wait, holding only their request.
        long maxConnectionsPerHost = 6;

        // The production options: SSL_CERT_FILE and SSL_CERT_DIR, when set and
        // not empty, take the place of the system store's file and folder, as
        // they do for OpenSSL's own programs. Read once, when called.
        static Options fromEnvironment();
    };

    CurlURLSession();
    explicit CurlURLSession(Options options);
    // Stops the session thread. Tasks still running end without a callback.
    ~CurlURLSession() override;
    CurlURLSession(const CurlURLSession&) = delete;
    CurlURLSession& operator=(const CurlURLSession&) = delete;

    std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                                 DataTaskCompletion completion) override;

    // The thread that runs this session's exchanges and completions in this
    // process; a default id before the first task was resumed.
    std::thread::id sessionThreadId() const;

    class Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace quillfern::platform::curl_impl
