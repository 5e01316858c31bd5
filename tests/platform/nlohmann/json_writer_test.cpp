// The JSON writer: compact output whose texts any JSON reader gives back
// exactly, and refusal of values that are not valid texts.
#include <gtest/gtest.h>

#include "support/cases.h"
#include "support/json_text.h"

#include <any>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/nlohmann/json_serialization.h"

namespace quillfern::platform::nlohmann_impl {
namespace {

using testing::PrintTo;

using namespace std::string_literals;

// Gives the 32 characters from NUL to 0x1F, those that JSON forbids unescaped in a string. The NUL
// comes first, so code that treats the text as a C string would see it as empty.
std::string allControlCharacters() {
    std::string text;
    for (char c = 0; c < 0x20; ++c) {
        text.push_back(c);
    }
    return text;
}

struct RoundTripCase {
    const char* name;
    // A std::string, so that NulInside can hold all four of its bytes, including the NUL at the
    // end.
    std::string text;
};

class WriterRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writes a dictionary, then reads it back in two ways: nlohmann's parser recovers the values for
// comparison, and the reader of the same class confirms that it accepts the output.
TEST_P(WriterRoundTrip, TextsReadBackExactly) {
    const std::string& text = GetParam().text;
    // Six members as in a report; the text also appears in a key and beside
    // plain texts, so escaping cannot leak into neighbouring members.
    const Dictionary report = {{"DeviceId", text},
                               {"BundleId", "org.example.app"s},
                               {"BuildVersion", text + text},
                               {"AppName", ""s},
                               {"osVersion", text},
                               {"ModelNumber", "x"s},
                               {"key " + text, "plain"s}};

    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    const DataPtr body = serialization.dataWithJSONObject(report, 0, error);
    // Must stop the case on failure, since the body is dereferenced from here on.
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(error, nullptr);

    const std::string json(body->begin(), body->end());
    // Valid JSON may contain spaces between tokens, so the parser below would not notice them;
    // compactness needs a check of its own.
    EXPECT_TRUE(testing::isCompactJSON(json)) << json;
    // Tests validity first because parse() throws on malformed text; this way the faulty text is
    // printed.
    ASSERT_TRUE(nlohmann::json::accept(json)) << json;
    const nlohmann::json parsed = nlohmann::json::parse(json);
    ASSERT_TRUE(parsed.is_object());
    // Together with the lookup of each key below, equal sizes rule out lost as well as extra
    // members.
    ASSERT_EQ(parsed.size(), report.size());
    for (const auto& [key, value] : report) {
        ASSERT_TRUE(parsed.contains(key)) << key;
        // get() throws when the value is of another type, so this has to hold before the
        // comparison.
        ASSERT_TRUE(parsed.at(key).is_string());
        EXPECT_EQ(parsed.at(key).get<std::string>(), std::any_cast<std::string>(value)) << key;
    }

    // The library's own reader accepts what the writer wrote.
    ErrorPtr readError;
    EXPECT_EQ(serialization.JSONObjectWithData(*body, 0, readError), JSONTopLevel::Object);
    EXPECT_EQ(readError, nullptr);
}

// Backslashes contains a backslash followed by u0041 as plain text: it must come back as those six
// characters and not as the letter A. JsonLookingText must likewise stay a string and not become
// an object.
INSTANTIATE_TEST_SUITE_P(
    Texts, WriterRoundTrip,
    ::testing::Values(
        RoundTripCase{.name = "Empty", .text = ""},
        RoundTripCase{.name = "Quotes", .text = "say \"hi\" \"\""},
        RoundTripCase{.name = "Backslashes", .text = "C:\\path\\\\ \\u0041 \\\""},
        RoundTripCase{.name = "ControlCharacters", .text = allControlCharacters() + "\x7f"},
        RoundTripCase{.name = "NulInside", .text = "a\0b\0"s},
        RoundTripCase{.name = "LineBreaks", .text = "one\ntwo\r\nthree\rfour\u2028five\u2029"},
        RoundTripCase{.name = "Slashes", .text = "</script> https://x/y"},
        RoundTripCase{.name = "NonASCIIBmp", .text = "Gr\u00fc\u00dfe \u65e5\u672c \u00e9\ufeff"},
        RoundTripCase{.name = "NonASCIIAstral", .text = "\U0001F600 \U0001D11E \U0010FFFF"},
        RoundTripCase{.name = "JsonLookingText", .text = "{\"a\":[1,2]}"}),
    testing::CaseName());

// An empty dictionary is valid input: the result is a two-byte body, not null.
TEST(WriterTest, EmptyDictionaryIsAnEmptyObject) {
    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    const DataPtr body = serialization.dataWithJSONObject({}, 0, error);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body->begin(), body->end()), "{}");
}

TEST(WriterTest, EscapesWithTheShortFormsWhereTheyExist) {
    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    const DataPtr body =
        serialization.dataWithJSONObject({{"k", "\"\\\b\f\n\r\t\x01\x1f"s}}, 0, error);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body->begin(), body->end()), R"({"k":"\"\\\b\f\n\r\t\u0001\u001f"})");
}

struct RefusedCase {
    const char* name;
    std::string key;
    // Held as std::any so that a case can carry a type the writer does not take, or no value at
    // all.
    std::any value;
    std::string debugDescription;
};

class WriterRefuses : public ::testing::TestWithParam<RefusedCase> {};

// A refusal returns null for the whole dictionary, never a body with the faulty member left out,
// and the error says what kind of value was at fault.
TEST_P(WriterRefuses, NullWithAnError) {
    const RefusedCase& c = GetParam();
    // A valid member beside the faulty one: one bad value refuses the whole.
    const Dictionary object = {{"AppName", "fine"s}, {c.key, c.value}};

    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    EXPECT_EQ(serialization.dataWithJSONObject(object, 0, error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
    // The code for writing, unlike the 3840 that the reader gives; the domain is the same for
    // both.
    EXPECT_EQ(error->code(), NSPropertyListWriteInvalidError);
    const auto& info = error->userInfo();
    ASSERT_TRUE(info.contains(std::string(NSDebugDescriptionKey)));
    // Names the kind of fault but neither the key nor an offset.
    EXPECT_EQ(std::any_cast<std::string>(info.at(std::string(NSDebugDescriptionKey))),
              c.debugDescription);
    EXPECT_EQ(error->localizedDescription(),
              "The data couldn\u2019t be written because it isn\u2019t in the correct format.");
}

// Two groups: values of a wrong type, and strings that are not UTF-8. Integer, real and boolean
// share the name NSNumber. CString is refused although it is text, since the any then holds a
// const char* and not a std::string. In TruncatedSequence the byte 0xC3 opens a two-byte sequence
// that never gets its second byte. InvalidKey has a good value and a bad key, so keys must be
// checked as well.
INSTANTIATE_TEST_SUITE_P(
    Values, WriterRefuses,
    ::testing::Values(
        RefusedCase{.name = "Integer",
                    .key = "DeviceId",
                    .value = std::int64_t{7},
                    .debugDescription = "Invalid type in JSON write (NSNumber)."},
        RefusedCase{.name = "Real",
                    .key = "DeviceId",
                    .value = 1.5,
                    .debugDescription = "Invalid type in JSON write (NSNumber)."},
        RefusedCase{.name = "Boolean",
                    .key = "DeviceId",
                    .value = true,
                    .debugDescription = "Invalid type in JSON write (NSNumber)."},
        RefusedCase{.name = "Bytes",
                    .key = "DeviceId",
                    .value = Data{0x41},
                    .debugDescription = "Invalid type in JSON write (NSData)."},
        RefusedCase{.name = "Array",
                    .key = "DeviceId",
                    .value = std::vector<std::any>{"a"s},
                    .debugDescription = "Invalid type in JSON write (NSArray)."},
        RefusedCase{.name = "Dictionary",
                    .key = "DeviceId",
                    .value = Dictionary{{"a", "b"s}},
                    .debugDescription = "Invalid type in JSON write (NSDictionary)."},
        RefusedCase{.name = "Date",
                    .key = "DeviceId",
                    .value = std::chrono::system_clock::time_point{},
                    .debugDescription = "Invalid type in JSON write (NSDate)."},
        RefusedCase{.name = "CString",
                    .key = "DeviceId",
                    .value = "not a std::string",
                    .debugDescription = "Invalid type in JSON write (unsupported value)."},
        RefusedCase{.name = "Empty",
                    .key = "DeviceId",
                    .value = std::any{},
                    .debugDescription = "Invalid type in JSON write (nil)."},
        RefusedCase{.name = "StrayByte",
                    .key = "DeviceId",
                    .value = "ok\xff"s,
                    .debugDescription = "Invalid string in JSON write (not valid UTF-8)."},
        RefusedCase{.name = "TruncatedSequence",
                    .key = "DeviceId",
                    .value = "caf\xc3"s,
                    .debugDescription = "Invalid string in JSON write (not valid UTF-8)."},
        RefusedCase{.name = "EncodedSurrogate",
                    .key = "DeviceId",
                    .value = "\xed\xa0\x80"s,
                    .debugDescription = "Invalid string in JSON write (not valid UTF-8)."},
        RefusedCase{.name = "Overlong",
                    .key = "DeviceId",
                    .value = "\xc0\xaf"s,
                    .debugDescription = "Invalid string in JSON write (not valid UTF-8)."},
        RefusedCase{.name = "InvalidKey",
                    .key = "Device\xffId",
                    .value = "fine"s,
                    .debugDescription = "Invalid string in JSON write (not valid UTF-8)."}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::platform::nlohmann_impl
