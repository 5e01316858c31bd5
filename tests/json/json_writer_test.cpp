// The JSON writer: compact output whose texts any JSON reader gives back
// exactly, and refusal of values that are not valid texts.
#include <gtest/gtest.h>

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

using namespace std::string_literals;

// Writes dictionaries of strings with dataWithJSONObject and checks the bytes, or the error when
// the dictionary cannot be written. The round-trip suite places one difficult text in several
// members and parses the output with nlohmann directly, so the writer is judged by a parser called
// apart from its own class; the library's reader then has to accept the same bytes. Two single
// tests pin the exact output for an empty dictionary and for escapes, which a round trip cannot
// see. The refusal suite pairs a faulty key or value with the expected debug description.
std::string allControlCharacters() {
    std::string text;
    // Runs from NUL to 0x1F, which gives 32 characters. The first is NUL, so the result must be
    // handled by its length and never as a C string.
    for (char c = 0; c < 0x20; ++c) {
        text.push_back(c);
    }
    return text;
}

struct RoundTripCase {
    const char* name;
    std::string text;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(WriterRoundTrip, TextsReadBackExactly) {
    // The reference is valid for the whole test, because GoogleTest keeps the parameter alive
    // while the test body runs.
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

    // The s suffix on the literals above matters: the values are held in std::any, and a bare
    // literal would be stored as a const char*, which the writer refuses, as the CString row
    // further down shows.
    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    const DataPtr body = serialization.dataWithJSONObject(report, 0, error);
    // A null body means refusal, so the test ends here before the body is dereferenced.
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(error, nullptr);

    const std::string json(body->begin(), body->end());
    EXPECT_TRUE(testing::isCompactJSON(json)) << json;
    // accept only reports whether the text is well-formed, whereas parse throws on a bad one.
    // Asking first turns broken output into a normal failure that shows the text.
    ASSERT_TRUE(nlohmann::json::accept(json)) << json;
    const nlohmann::json parsed = nlohmann::json::parse(json);
    ASSERT_TRUE(parsed.is_object());
    // Equal sizes together with the key lookups below show that the two sets of keys are the same;
    // the lookups alone would miss an extra member.
    ASSERT_EQ(parsed.size(), report.size());
    for (const auto& [key, value] : report) {
        ASSERT_TRUE(parsed.contains(key)) << key;
        ASSERT_TRUE(parsed.at(key).is_string());
        // Compares the decoded text, so different ways of escaping the same character are all
        // accepted here.
        EXPECT_EQ(parsed.at(key).get<std::string>(), std::any_cast<std::string>(value)) << key;
    }

    // The library's own reader accepts what the writer wrote.
    ErrorPtr readError;
    // Checks only that the text is accepted as an object; the reader reports the kind and not the
    // contents, which were compared above.
    EXPECT_EQ(serialization.JSONObjectWithData(*body, 0, readError), JSONTopLevel::Object);
    EXPECT_EQ(readError, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WriterRoundTrip,
    ::testing::Values(RoundTripCase{"Empty", ""}, RoundTripCase{"Quotes", "say \"hi\" \"\""},
                      RoundTripCase{"Backslashes", "C:\\path\\\\ \\u0041 \\\""},
                      RoundTripCase{"ControlCharacters", allControlCharacters() + "\x7f"},
                      RoundTripCase{"NulInside", "a\0b\0"s},
                      RoundTripCase{"LineBreaks", "one\ntwo\r\nthree\rfour\u2028five\u2029"},
                      RoundTripCase{"Slashes", "</script> https://x/y"},
                      RoundTripCase{"NonASCIIBmp", "Gr\u00fc\u00dfe \u65e5\u672c \u00e9\ufeff"},
                      RoundTripCase{"NonASCIIAstral", "\U0001F600 \U0001D11E \U0010FFFF"},
                      RoundTripCase{"JsonLookingText", "{\"a\":[1,2]}"}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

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

// The reader tests have a struct of the same name with other fields. Both are in unnamed
// namespaces, so the two types stay separate when the files are linked into one program.
struct RefusedCase {
    const char* name;
    std::string key;
    std::any value;
    std::string debugDescription;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class WriterRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WriterRefuses, NullWithAnError) {
    // The row's key must differ from AppName, or the two entries below would compete for one key
    // and the faulty value might not be written at all.
    const RefusedCase& c = GetParam();
    // A valid member beside the faulty one: one bad value refuses the whole.
    const Dictionary object = {{"AppName", "fine"s}, {c.key, c.value}};

    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    // The result is null as a whole; no partial text with the valid member is returned.
    EXPECT_EQ(serialization.dataWithJSONObject(object, 0, error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), NSPropertyListWriteInvalidError);
    const auto& info = error->userInfo();
    ASSERT_TRUE(info.contains(std::string(NSDebugDescriptionKey)));
    EXPECT_EQ(std::any_cast<std::string>(info.at(std::string(NSDebugDescriptionKey))),
              c.debugDescription);
    EXPECT_EQ(error->localizedDescription(),
              "The data couldn\u2019t be written because it isn\u2019t in the correct format.");
}

// The value must hold exactly a std::string. Arrays and dictionaries are refused even when their
// contents are valid strings, so only flat objects can be written. Integer, real and boolean
// values share the name NSNumber in the message, and an empty std::any is reported as nil. The
// remaining rows are strings with bad UTF-8, among them C0 AF, an overlong form of the slash.
// InvalidKey has a valid value, which shows that keys are checked as well.
INSTANTIATE_TEST_SUITE_P(
    Values, WriterRefuses,
    ::testing::Values(
        RefusedCase{"Integer", "DeviceId", std::int64_t{7},
                    "Invalid type in JSON write (NSNumber)."},
        RefusedCase{"Real", "DeviceId", 1.5, "Invalid type in JSON write (NSNumber)."},
        RefusedCase{"Boolean", "DeviceId", true, "Invalid type in JSON write (NSNumber)."},
        RefusedCase{"Bytes", "DeviceId", Data{0x41}, "Invalid type in JSON write (NSData)."},
        RefusedCase{"Array", "DeviceId", std::vector<std::any>{"a"s},
                    "Invalid type in JSON write (NSArray)."},
        RefusedCase{"Dictionary", "DeviceId", Dictionary{{"a", "b"s}},
                    "Invalid type in JSON write (NSDictionary)."},
        RefusedCase{"Date", "DeviceId", std::chrono::system_clock::time_point{},
                    "Invalid type in JSON write (NSDate)."},
        RefusedCase{"CString", "DeviceId", "not a std::string",
                    "Invalid type in JSON write (unsupported value)."},
        RefusedCase{"Empty", "DeviceId", std::any{}, "Invalid type in JSON write (nil)."},
        RefusedCase{"StrayByte", "DeviceId", "ok\xff"s,
                    "Invalid string in JSON write (not valid UTF-8)."},
        RefusedCase{"TruncatedSequence", "DeviceId", "caf\xc3"s,
                    "Invalid string in JSON write (not valid UTF-8)."},
        RefusedCase{"EncodedSurrogate", "DeviceId", "\xed\xa0\x80"s,
                    "Invalid string in JSON write (not valid UTF-8)."},
        RefusedCase{"Overlong", "DeviceId", "\xc0\xaf"s,
                    "Invalid string in JSON write (not valid UTF-8)."},
        RefusedCase{"InvalidKey", "Device\xffId", "fine"s,
                    "Invalid string in JSON write (not valid UTF-8)."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillfern::platform::nlohmann_impl
