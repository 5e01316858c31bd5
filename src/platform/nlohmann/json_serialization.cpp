#include "platform/nlohmann/json_serialization.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/utf8.h"

namespace quillfern::platform::nlohmann_impl {
namespace {

using Json = nlohmann::json;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kReadFailure =
    "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr std::string_view kWriteFailure =
    "The data couldn\u2019t be written because it isn\u2019t in the correct format.";
constexpr std::string_view kFragmentRefused =
    "JSON text did not start with array or object and option to allow fragments not set.";

ErrorPtr makeCocoaError(std::int64_t code, std::string_view description, std::string debug) {
    Error::UserInfo info;
    info.emplace(std::string(NSLocalizedDescriptionKey), std::string(description));
    info.emplace(std::string(NSDebugDescriptionKey), std::move(debug));
    return std::make_shared<const Error>(std::string(NSCocoaErrorDomain), code, std::move(info));
}

ErrorPtr makeReadError(std::string debug) {
    return makeCocoaError(NSPropertyListReadCorruptError, kReadFailure, std::move(debug));
}

ErrorPtr makeWriteError(std::string debug) {
    return makeCocoaError(NSPropertyListWriteInvalidError, kWriteFailure, std::move(debug));
}

std::string around(std::string_view what, std::size_t offset) {
    return std::string(what) + " around character " + std::to_string(offset) + ".";
}

// The Foundation class name of a value kind, for the writer's error.
std::string kindName(const std::any& value) {
    const std::type_info& type = value.type();
    if (!value.has_value()) {
        return "nil";
    }
    if (type == typeid(std::int64_t) || type == typeid(std::uint64_t) || type == typeid(double) ||
        type == typeid(bool)) {
        return "NSNumber";
    }
    if (type == typeid(Data)) {
        return "NSData";
    }
    if (type == typeid(std::vector<std::any>)) {
        return "NSArray";
    }
    if (type == typeid(Dictionary)) {
        return "NSDictionary";
    }
    if (type == typeid(std::chrono::system_clock::time_point)) {
        return "NSDate";
    }
    return "unsupported value";
}

bool isJSONWhitespace(std::uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

bool isDigit(std::uint8_t byte) {
    return byte >= '0' && byte <= '9';
}

// True when the bytes hold nothing but whitespace, after an optional UTF-8 BOM.
bool holdsNoValue(Bytes bytes) {
    static constexpr std::uint8_t kBOM[] = {0xEF, 0xBB, 0xBF};
    if (bytes.size() >= 3 && std::equal(kBOM, kBOM + 3, bytes.begin())) {
        bytes = bytes.subspan(3);
    }
    return std::all_of(bytes.begin(), bytes.end(), isJSONWhitespace);
}

// Calls `visit(index, byte)` for every byte outside string literals (quotes
// excluded) from the start, until it returns true; returns that index, or the
// size when it never does. Exact on any well-formed JSON prefix, which is all it
// is used on.
template <typename Visit>
std::size_t findOutsideStrings(Bytes bytes, Visit visit) {
    bool inString = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t byte = bytes[i];
        if (inString) {
            if (byte == '\\') {
                ++i;
            } else if (byte == '"') {
                inString = false;
            }
        } else if (byte == '"') {
            inString = true;
        } else if (visit(i, byte)) {
            return i;
        }
    }
    return bytes.size();
}

// The offset of the bracket that opens nesting level `level`.
std::size_t offsetOfOpener(Bytes bytes, std::size_t level) {
    std::size_t depth = 0;
    return findOutsideStrings(bytes, [&](std::size_t, std::uint8_t byte) {
        if (byte == '[' || byte == '{') {
            return ++depth == level;
        }
        if (byte == ']' || byte == '}') {
            --depth;
        }
        return false;
    });
}

// The offset of the first byte after the top-level object or array that is not
// whitespace.
std::size_t offsetOfGarbage(Bytes bytes) {
    std::size_t depth = 0;
    bool closed = false;
    return findOutsideStrings(bytes, [&](std::size_t, std::uint8_t byte) {
        if (closed) {
            return !isJSONWhitespace(byte);
        }
        if (byte == '[' || byte == '{') {
            ++depth;
        } else if (byte == ']' || byte == '}') {
            closed = --depth == 0;
        }
        return false;
    });
}

// The length of the longest RFC 8259 number at `start`; 0 when none starts there.
std::size_t numberLength(const Data& bytes, std::size_t start) {
    const std::size_t size = bytes.size();
    std::size_t i = start;
    if (i < size && bytes[i] == '-') {
        ++i;
    }
    if (i < size && bytes[i] == '0') {
        ++i;
    } else if (i < size && bytes[i] >= '1' && bytes[i] <= '9') {
        while (i < size && isDigit(bytes[i])) {
            ++i;
        }
    } else {
        return 0;
    }
    if (i + 1 < size && bytes[i] == '.' && isDigit(bytes[i + 1])) {
        i += 2;
        while (i < size && isDigit(bytes[i])) {
            ++i;
        }
    }
    if (i < size && (bytes[i] == 'e' || bytes[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < size && (bytes[j] == '+' || bytes[j] == '-')) {
            ++j;
        }
        if (j < size && isDigit(bytes[j])) {
            while (j < size && isDigit(bytes[j])) {
                ++j;
            }
            i = j;
        }
    }
    return i - start;
}

// True when a value may begin at `i`: at the start, or after whitespace, '['
// ',' or ':'. A number anywhere else is not one in a well-formed text, and
// must not be rewritten: "--1" or "1.-1" would turn into "-0" or "0.0".
bool valueMayStartAt(Bytes bytes, std::size_t i) {
    if (i == 0) {
        return true;
    }
    const std::uint8_t before = bytes[i - 1];
    return isJSONWhitespace(before) || before == '[' || before == ',' || before == ':';
}

// A copy of the bytes with every number outside strings replaced by "0" and
// spaces of the same length. nlohmann refuses numbers beyond the range of a
// double, which are well-formed JSON; the reader never looks at values, so it
// validates this copy instead. Offsets stay the same, and a text is well-formed
// exactly when its copy is: only numbers where a value may start are replaced.
Data withNumbersAsZero(Bytes bytes) {
    Data copy(bytes.begin(), bytes.end());
    // Walks the copy as it changes: the rest of a replaced number reads as
    // spaces, which are passed over.
    findOutsideStrings(copy, [&](std::size_t i, std::uint8_t byte) {
        if ((byte == '-' || isDigit(byte)) && valueMayStartAt(bytes, i)) {
            if (const std::size_t length = numberLength(copy, i); length > 0) {
                copy[i] = '0';
                std::fill(copy.begin() + static_cast<std::ptrdiff_t>(i + 1),
                          copy.begin() + static_cast<std::ptrdiff_t>(i + length), ' ');
            }
        }
        return false;
    });
    return copy;
}

// The fault nlohmann reported, in the words of Foundation's JSON reader. Faults inside strings
// come first, then the end of the input, then what the parser expected.
// nlohmann takes a NUL byte outside strings for the end of the input, so an
// "end of input" before the last byte is judged by its context instead.
std::string describeSyntaxError(const std::string& message, std::size_t offset, bool atEnd) {
    using Rule = std::pair<std::string_view, std::string_view>;
    static constexpr Rule kStringRules[] = {
        {"ill-formed UTF-8", "Unable to convert data to string"},
        {"missing closing quote", "Unterminated string"},
        {"control character", "Unescaped control character"},
        {"surrogate U+DC00..U+DFFF must follow",
         "Unable to convert hex escape sequence (no high character) to UTF8-encoded character"},
        {"must be followed by U+DC00..U+DFFF", "Missing low code point in surrogate pair"},
        {"must be followed by 4 hex digits", "Invalid escape sequence"},
        {"forbidden character after backslash", "Invalid escape sequence"},
    };
    static constexpr Rule kContextRules[] = {
        {"while parsing object key -", "No string key for value in object"},
        {"while parsing object separator -", "Badly formed object"},
        {"while parsing object -", "Badly formed object"},
        {"while parsing array -", "Badly formed array"},
    };
    const auto contains = [&](std::string_view needle) {
        return message.find(needle) != std::string::npos;
    };
    for (const auto& [needle, what] : kStringRules) {
        if (contains(needle)) {
            return around(what, offset);
        }
    }
    if (atEnd && contains("unexpected end of input")) {
        return around("Unexpected end of file", offset);
    }
    for (const auto& [needle, what] : kContextRules) {
        if (contains(needle)) {
            return around(what, offset);
        }
    }
    return around("Invalid value", offset);
}

// Validates a JSON text through nlohmann's SAX interface without building
// anything. Stops at a top-level scalar and at the first bracket beyond the
// nesting limit, so hostile input costs at most one pass over the bytes.
class Validator {
  public:
    enum class Stop { None, Fragment, TooDeep, Syntax, NumberRange };

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
    bool string(Json::string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return scalar(); }
    bool key(Json::string_t&) { return true; }
    bool start_object(std::size_t) { return open(JSONTopLevel::Object); }
    bool start_array(std::size_t) { return open(JSONTopLevel::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const Json::exception& fault) {
        // nlohmann's id of a number beyond the range of a double.
        constexpr int kNumberOverflow = 406;
        stop_ = fault.id == kNumberOverflow ? Stop::NumberRange : Stop::Syntax;
        message_ = fault.what();
        // `position` counts the bytes read, the one the fault was found at
        // included (reading the end of the input counts as one).
        offset_ = position > 0 ? position - 1 : 0;
        return false;
    }

    Stop stop() const { return stop_; }
    std::optional<JSONTopLevel> topLevel() const { return topLevel_; }
    bool complete() const { return complete_; }
    std::size_t offset() const { return offset_; }
    const std::string& message() const { return message_; }

  private:
    bool scalar() {
        if (depth_ == 0) {
            stop_ = Stop::Fragment;
            return false;
        }
        return true;
    }

    bool open(JSONTopLevel kind) {
        if (depth_ == 0) {
            topLevel_ = kind;
        }
        if (++depth_ > kMaximumJSONNestingDepth) {
            stop_ = Stop::TooDeep;
            return false;
        }
        return true;
    }

    bool close() {
        complete_ = --depth_ == 0;
        return true;
    }

    std::size_t depth_ = 0;
    std::optional<JSONTopLevel> topLevel_;
    bool complete_ = false;
    Stop stop_ = Stop::None;
    std::size_t offset_ = 0;
    std::string message_;
};

bool validate(Bytes bytes, Validator& validator) {
    return Json::sax_parse(bytes.begin(), bytes.end(), &validator, Json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
}

std::optional<JSONTopLevel> read(Bytes bytes, ErrorPtr& error) {
    if (holdsNoValue(bytes)) {
        error = makeReadError("No value.");
        return std::nullopt;
    }
    Validator validator;
    bool accepted = validate(bytes, validator);
    Data rewritten;
    if (!accepted && validator.stop() == Validator::Stop::NumberRange) {
        rewritten = withNumbersAsZero(bytes);
        bytes = rewritten;
        validator = Validator();
        accepted = validate(bytes, validator);
    }
    if (accepted && validator.topLevel()) {
        // nlohmann stops at a NUL byte; whatever follows the value must be
        // whitespace.
        if (const std::size_t garbage = offsetOfGarbage(bytes); garbage < bytes.size()) {
            error = makeReadError(around("Garbage at end", garbage));
            return std::nullopt;
        }
        return validator.topLevel();
    }
    switch (validator.stop()) {
        case Validator::Stop::Fragment:
            error = makeReadError(std::string(kFragmentRefused));
            break;
        case Validator::Stop::TooDeep:
            error = makeReadError(around("Too many nested arrays or dictionaries",
                                         offsetOfOpener(bytes, kMaximumJSONNestingDepth + 1)));
            break;
        case Validator::Stop::Syntax:
            error = validator.complete()
                        ? makeReadError(around("Garbage at end", offsetOfGarbage(bytes)))
                        : makeReadError(describeSyntaxError(
                              validator.message(), std::min(validator.offset(), bytes.size()),
                              validator.offset() >= bytes.size()));
            break;
        case Validator::Stop::NumberRange:  // not reached: the copy holds no such number
        case Validator::Stop::None:
            error =
                makeReadError(around("Invalid value", std::min(validator.offset(), bytes.size())));
            break;
    }
    return std::nullopt;
}

}  // namespace

DataPtr NlohmannJSONSerialization::dataWithJSONObject(const Dictionary& object,
                                                      unsigned /*options*/, ErrorPtr& error) {
    try {
        Json body = Json::object();
        for (const auto& [key, value] : object) {
            const auto* text = std::any_cast<std::string>(&value);
            if (text == nullptr) {
                error = makeWriteError("Invalid type in JSON write (" + kindName(value) + ").");
                return nullptr;
            }
            if (!isValidUTF8(key) || !isValidUTF8(*text)) {
                error = makeWriteError("Invalid string in JSON write (not valid UTF-8).");
                return nullptr;
            }
            body.emplace(key, *text);
        }
        // Strict: never replace bytes silently (the texts were checked above).
        const std::string encoded = body.dump(-1, ' ', false, Json::error_handler_t::strict);
        return std::make_shared<const Data>(encoded.begin(), encoded.end());
    } catch (...) {
        try {
            error = makeWriteError("Unable to write JSON.");
        } catch (...) {
            error = nullptr;
        }
        return nullptr;
    }
}

std::optional<JSONTopLevel> NlohmannJSONSerialization::JSONObjectWithData(
    std::span<const std::uint8_t> data, unsigned /*options*/, ErrorPtr& error) {
    try {
        return read(data, error);
    } catch (...) {  // only allocation failures
        try {
            error = makeReadError("Unable to read JSON.");
        } catch (...) {
            error = nullptr;
        }
        return std::nullopt;
    }
}

}  // namespace quillfern::platform::nlohmann_impl
