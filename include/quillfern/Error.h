/// @file
/// The library's error object: a domain, a code and a user-info map, as
/// Foundation's NSError carries them.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <quillfern/Export.h>

namespace quillfern {

/// User-info key of the human-readable description of an error.
inline constexpr std::string_view NSLocalizedDescriptionKey = "NSLocalizedDescription";

/// An immutable error value. Errors reach a host as ErrorPtr; an error that the
/// library receives from a platform layer is handed on as the very same object.
/// All members are safe to call from any thread (the object never changes).
class QUILLFERN_EXPORT Error {
  public:
    /// Text values in userInfo are std::string.
    using UserInfo = std::map<std::string, std::any>;

    /// An error with the given domain, code and user info.
    Error(std::string domain, std::int64_t code, UserInfo userInfo);

    /// The error's domain, such as "NSURLErrorDomain"; the library's own
    /// already-tracked error has the empty domain "".
    const std::string& domain() const noexcept;
    /// The error's code within its domain.
    std::int64_t code() const noexcept;
    /// The error's user info: details by key, such as the description under
    /// NSLocalizedDescriptionKey.
    const UserInfo& userInfo() const noexcept;

    /// The text under NSLocalizedDescriptionKey when there is one; otherwise a
    /// generic sentence naming the domain and the code.
    std::string localizedDescription() const;

  private:
    std::string domain_;
    std::int64_t code_;
    UserInfo userInfo_;
};

/// Shared ownership of an immutable error; null means "no error".
using ErrorPtr = std::shared_ptr<const Error>;

}  // namespace quillfern
