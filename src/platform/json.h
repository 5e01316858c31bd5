// JSON writer and reader (NSJSONSerialization).
#pragma once

#include <optional>
#include <span>

#include <quillfern/Error.h>

#include "platform/data.h"

namespace quillfern::platform {

// The kind of top-level value a JSON text holds; the reader accepts only these.
enum class JSONTopLevel { Object, Array };

// The options are NSJSONSerialization's raw option values. The library
// passes 0 to both calls; an implementation reads only the options it
// documents and takes others as 0.
class JSONSerialization {
  public:
    virtual ~JSONSerialization() = default;

    // Writes `object` (text keys, text values) as one compact JSON object.
    // Null, with `error` set, when a value is not a text or not valid UTF-8.
    virtual DataPtr dataWithJSONObject(const Dictionary& object, unsigned options,
                                       ErrorPtr& error) = 0;

    // Reads `data` with the given reading options (0: the top level must be an
    // object or an array). Nothing, with `error` set, when `data` is refused.
    virtual std::optional<JSONTopLevel> JSONObjectWithData(std::span<const std::uint8_t> data,
                                                           unsigned options, ErrorPtr& error) = 0;
};

}  // namespace quillfern::platform
