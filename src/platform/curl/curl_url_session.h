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
#include <thread>
#include <vector>

#include "platform/url_session.h"

namespace quillfern::platform::curl_impl {

class CurlURLSession : public URLSession {
  public:
    struct Options {
        // Trust anchors. Unset members use the system store's file and folder.
        std::optional<std::string> caFile;
        std::optional<std::string> caDirectory;
        // libcurl connect-to entries ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"):
        // the URL keeps its host name, the connection goes elsewhere.
        std::vector<std::string> connectTo;
        // Exchanges that run at once against one host (scheme, name and port
        // of a task's first URL); further tasks wait, holding only their
        // request (see Engine).
        long maxConnectionsPerHost = 6;

        // The production options: SSL_CERT_FILE and SSL_CERT_DIR, when set and
        // not empty, take the place of the system store's file and folder, as
        // they do for OpenSSL's own programs. Read once, when called.
        static Options fromEnvironment();
    };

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
