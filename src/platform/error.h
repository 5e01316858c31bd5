// Error domains, codes and user-info keys of the platform layers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <quillfern/Error.h>

namespace quillfern::platform {

inline constexpr std::string_view NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view NSErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
inline constexpr std::string_view NSDebugDescriptionKey = "NSDebugDescription";

// NSURLError codes.
enum URLErrorCode : std::int64_t {
    NSURLErrorUnknown = -1,
    NSURLErrorTimedOut = -1001,
    NSURLErrorCannotFindHost = -1003,
    NSURLErrorCannotConnectToHost = -1004,
    NSURLErrorNetworkConnectionLost = -1005,
    NSURLErrorHTTPTooManyRedirects = -1007,
    NSURLErrorBadServerResponse = -1011,
    NSURLErrorDataLengthExceedsMaximum = -1103,
    NSURLErrorSecureConnectionFailed = -1200,
    NSURLErrorServerCertificateUntrusted = -1202,
};

// NSCocoaError code of a JSON text that cannot be read.
inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;
// NSCocoaError code of a file too large to be read.
inline constexpr std::int64_t NSFileReadTooLargeError = 263;

// A URL-loading error with a readable description and the failing URL.
ErrorPtr makeURLError(std::int64_t code, std::string description, std::string failingURL);

}  // namespace quillfern::platform
