// The URL loading system: requests, responses and the shared session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <quillfern/Error.h>

#include "platform/data.h"

namespace quillfern::platform {

// A parsed absolute URL (NSURL).
class URL {
  public:
    // Parses an absolute URL with a scheme and a host; nothing when `text`
    // does not parse.
    static std::optional<URL> fromString(const std::string& text);

    const std::string& absoluteString() const noexcept { return text_; }

  private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// NSURLRequestCachePolicy: 0 uses the protocol's cache policy. The download
// check makes its request with this value, as a Foundation request is made
// with one, and the request carries it; the session keeps no cache, so it
// reads none, and no other value is needed.
enum class CachePolicy : int { UseProtocolCachePolicy = 0 };

// A request to load a URL (NSMutableURLRequest).
struct URLRequest {
    URLRequest(URL url, CachePolicy cachePolicy, double timeoutInterval)
        : url(std::move(url)), cachePolicy(cachePolicy), timeoutInterval(timeoutInterval) {}

    URL url;
    CachePolicy cachePolicy;
    // Idle timeout in seconds: the task fails when no bytes move for this long.
    double timeoutInterval;
    std::string httpMethod = "GET";
    HeaderFields allHTTPHeaderFields;
    DataPtr httpBody;

    void setValueForHTTPHeaderField(std::string value, std::string field);
};

// The response to a request (NSHTTPURLResponse).
struct URLResponse {
    std::string url;
    long statusCode = 0;
    HeaderFields allHeaderFields;
};
using URLResponsePtr = std::shared_ptr<const URLResponse>;

// Runs once per task: body (null when the exchange produced none), response
// and error (each possibly null).
using DataTaskCompletion =
    std::function<void(DataPtr data, URLResponsePtr response, ErrorPtr error)>;

class URLSessionDataTask {
  public:
    virtual ~URLSessionDataTask() = default;
    // Starts the exchange; returns at once.
    virtual void resume() = 0;
};

class URLSession {
  public:
    virtual ~URLSession() = default;
    // A new task that does nothing until resume(). The session holds the
    // completion until it has run it, once, on the session's own thread.
    virtual std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                                         DataTaskCompletion completion) = 0;
};

}  // namespace quillfern::platform
