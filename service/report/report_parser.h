// Reading one download report from a request body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "store/store.h"

namespace quillfern::service::report {

// Each of the six members is a string of at most this many bytes.
inline constexpr std::size_t kMaxMemberBytes = 1024;

struct ParseError {
    std::string message;  // for the 400 answer's "error"
};

// The body as JSON, whatever the request's Content-Type said: an object with
// the string members BundleId, AppName, BuildVersion, DeviceId, ModelNumber
// and osVersion (valid UTF-8, at most kMaxMemberBytes each); other members
// are ignored. DeviceId must be the 8-4-4-4-12 hexadecimal form, in either
// case (handed on upper case), or exactly "Default Device ID". ModelNumber is kept only when
// `keepDeviceNames`; it is empty otherwise.
std::variant<Report, ParseError> parseReport(std::string_view body, bool keepDeviceNames);

// Whether `id` is a DeviceId the service takes: the 8-4-4-4-12 hexadecimal
// form in either case (made upper case in place) or "Default Device ID".
bool normaliseDeviceId(std::string& id);

}  // namespace quillfern::service::report
