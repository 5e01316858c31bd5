// The JSON writer and reader on nlohmann/json.
//
// Writer: one compact JSON object (no whitespace between tokens, members in key
// order), RFC 8259 escaping, whatever the writing options (none that
// Foundation defines would change what the library writes: it passes 0). Keys and values must be
// valid UTF-8 texts; any other value is refused with an NSCocoaErrorDomain error, code
// NSPropertyListWriteInvalidError.
//
// Reader: validates UTF-8 JSON without building anything and reports the kind
// of the top-level value. Accepted: every RFC 8259 JSON text whose top level is
// an object or an array, nested at most kMaximumJSONNestingDepth deep, with an
// optional UTF-8 byte order mark in front. Refused, with NSCocoaErrorDomain code
// 3840 and a "NSDebugDescription" naming what went wrong and the 0-based byte
// offset where: empty input, top-level scalars, malformed JSON, trailing
// garbage, ill-formed UTF-8, unpaired surrogate escapes, deeper nesting.
// Numbers are accepted whatever their magnitude (their values are not read).
// Reading options are ignored: the container options concern objects this
// reader does not build, and a top-level fragment has no JSONTopLevel kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/json.h"

namespace quillfern::platform::nlohmann_impl {

// NSCocoaError code of a value that cannot be written as JSON.
inline constexpr std::int64_t NSPropertyListWriteInvalidError = 3852;

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr std::size_t kMaximumJSONNestingDepth = 512;

class NlohmannJSONSerialization final : public JSONSerialization {
  public:
    DataPtr dataWithJSONObject(const Dictionary& object, unsigned options,
                               ErrorPtr& error) override;

    std::optional<JSONTopLevel> JSONObjectWithData(std::span<const std::uint8_t> data,
                                                   unsigned options, ErrorPtr& error) override;
};

}  // namespace quillfern::platform::nlohmann_impl
