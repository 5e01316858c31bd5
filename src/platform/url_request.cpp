/*
 * Sets request headers in a list searched from the front, so names stay in the order added.
 */
#include <algorithm>
#include <cctype>

#include "platform/url_session.h"

namespace quillfern::platform {
namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // With both ends given, texts of unequal length compare false; unsigned char keeps bytes above
    // 127 from reaching tolower as negative values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

}  // namespace

void URLRequest::setValueForHTTPHeaderField(std::string value, std::string field) {
    // Field names are case-insensitive; a new value replaces the old one.
    auto it =
        std::find_if(allHTTPHeaderFields.begin(), allHTTPHeaderFields.end(),
                     [&](const auto& entry) { return equalsIgnoringCase(entry.first, field); });
    if (it != allHTTPHeaderFields.end()) {
        // The stored name keeps its spelling: setting "accept" after "Accept" changes only the
        // value.
        it->second = std::move(value);
    } else {
        allHTTPHeaderFields.emplace_back(std::move(field), std::move(value));
    }
}

}  // namespace quillfern::platform
