/*
 * Carries an error's domain, code and user-info map, and works out its readable text on request.
 * makeURLError stores its description under the key that localizedDescription looks up first, so
 * URL errors show that text.
 */
#include "platform/error.h"

#include <utility>

namespace quillfern {

Error::Error(std::string domain, std::int64_t code, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

const std::string& Error::domain() const noexcept {
    return domain_;
}

std::int64_t Error::code() const noexcept {
    return code_;
}

const Error::UserInfo& Error::userInfo() const noexcept {
    return userInfo_;
}

std::string Error::localizedDescription() const {
    auto it = userInfo_.find(std::string(NSLocalizedDescriptionKey));
    if (it != userInfo_.end()) {
        // The pointer form of any_cast gives null for another type instead of throwing, so a
        // description not stored as std::string falls through to the generic text.
        if (const auto* text = std::any_cast<std::string>(&it->second)) {
            return *text;
        }
    }
    // For example, code -1001 in NSURLErrorDomain ends in "(NSURLErrorDomain error -1001.)".
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
           std::to_string(code_) + ".)";
}

namespace platform {

ErrorPtr makeURLError(std::int64_t code, std::string description, std::string failingURL) {
    Error::UserInfo info;
    info.emplace(std::string(NSLocalizedDescriptionKey), std::move(description));
    info.emplace(std::string(NSErrorFailingURLStringKey), std::move(failingURL));
    return std::make_shared<const Error>(std::string(NSURLErrorDomain), code, std::move(info));
}

}  // namespace platform
}  // namespace quillfern
