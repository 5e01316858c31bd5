// HTTP header fields: which fields a request may carry and how they are
// written, the User-Agent, and the collector of a response's fields.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/url_session.h"

namespace quillfern::platform::curl_impl {

// True when `a` and `b` differ at most in the case of their letters.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// An HTTP token (a method or a field name): one or more of the visible ASCII
// letters, digits and !#$%&'*+-.^_`|~.
bool isToken(std::string_view text);

// A field value that keeps to its one line: no CR, LF or NUL.
bool isFieldValue(std::string_view text);

// Header fields that the session writes itself; a request's own values for
// them would break the message framing or the connection handling.
bool isSessionManagedField(std::string_view name);

// Fields that describe a body; dropped with the body when a redirect turns
// the request into a GET.
bool isBodyField(std::string_view name);

// Removes every field whose name `matches`.
void removeFields(HeaderFields& fields, bool (*matches)(std::string_view));

// The product token of the User-Agent for a program named `programName`:
// its visible ASCII token characters, in order (anything else is dropped, so
// that no name can break the request's header); "Quillfern" when none is left.
std::string userAgentProduct(std::string_view programName);

// The header fields of one response, collected line by line as libcurl hands
// them over, in linear time however many fields come. Fields of the same name
// (in any case) are combined into the first one's place, their values joined
// with ", " in the order they came, as Foundation's allHeaderFields does; a folded line continues
// the field of the line before it; a status line starts a new response (an interim one, a redirect
// hop), and only the last one counts.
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

// The User-Agent of every request: the product of the running program's
// name, then "libcurl/" and the version of the libcurl in use.
const std::string& userAgent();

}  // namespace quillfern::platform::curl_impl
