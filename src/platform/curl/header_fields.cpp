#include "platform/curl/header_fields.h"

#include <curl/curl.h>
#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <utility>

namespace quillfern::platform::curl_impl {
namespace {

// The User-Agent's product when the program's name gives none.
constexpr std::string_view kFallbackProduct = "Quillfern";

// An HTTP token character: visible ASCII letters, digits and these marks,
// whatever the host's locale says of other bytes.
bool isTokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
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

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

bool isFieldValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isSessionManagedField(std::string_view name) {
    static constexpr std::string_view kManaged[] = {
        "Content-Length",   "Transfer-Encoding", "Connection", "Host",   "Keep-Alive",
        "Proxy-Connection", "Upgrade",           "TE",         "Expect",
    };
    return std::any_of(std::begin(kManaged), std::end(kManaged),
                       [&](std::string_view m) { return equalsIgnoringCase(m, name); });
}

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
        // Repeated fields are combined, as Foundation's allHeaderFields does.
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
// Never destroyed: made on the session thread after the exit handler was
// registered, it would otherwise be gone before that handler stops the thread.
const std::string& userAgent() {
    static const auto* text = new std::string([] {
        // The name the program was started by (argv[0] without its folder),
        // as the GNU C library keeps it.
        const char* program = program_invocation_short_name;
        std::string agent = userAgentProduct(program != nullptr ? program : "");
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        agent += " libcurl/";
        agent += (info != nullptr && info->version != nullptr) ? info->version : LIBCURL_VERSION;
        return agent;
    }());
    return *text;
}

}  // namespace quillfern::platform::curl_impl
