// The JSON reader: exactly the texts whose top level is an object or an array
// are accepted; every refusal carries the platform's error and a description
// of what went wrong and where.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/linux/linux_services.h"
#include "platform/nlohmann/json_serialization.h"

namespace quillfern::platform::nlohmann_impl {
namespace {

using namespace std::string_literals;

// Feeds JSON texts to JSONObjectWithData and checks the reported top-level kind or, for a refused
// text, the complete error. Two tables drive most of it: one pairs texts with Object or Array, the
// other pairs texts with the exact debug description, and a parameterized test body runs once per
// row. The long inputs come from repeated and nestedArrays, and bytesOf turns a row's string into
// the byte span the reader takes. Two single tests cover the options argument and the reader made
// by the Linux factory. The tests share no state, as each makes its own serialization object and
// error pointer.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Puts the openers first and then as many closers, so depth is exactly the greatest nesting: 2
// gives [[]]. The opener at zero-based offset n starts level n + 1, and the depth cases rely on
// that for their expected offsets. A depth of 0 gives an empty text.
std::string nestedArrays(std::size_t depth) {
    return repeated("[", depth) + repeated("]", depth);
}

// Views the string without copying it, so the span is valid only while the string lives. A
// temporary, as in bytesOf("true"), lasts to the end of the full expression and so covers a reader
// call made there; keeping the span in a variable would leave it dangling. The length comes from
// size(), so NUL bytes inside the text are passed on too.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct AcceptedCase {
    const char* name;
    std::string text;
    JSONTopLevel topLevel;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// AcceptedCase. Without it a failure would show the raw bytes of the struct where the case name is
// more useful.
void PrintTo(const AcceptedCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderAccepts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(ReaderAccepts, ReportsTheTopLevelKind) {
    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    // The reader returns an optional kind, so this comparison fails for a wrong kind and for a
    // refusal alike.
    EXPECT_EQ(serialization.JSONObjectWithData(bytesOf(GetParam().text), 0, error),
              GetParam().topLevel);
    // The pointer went in null and must come out null: an accepted text leaves no error behind.
    EXPECT_EQ(error, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReaderAccepts,
    ::testing::Values(
        AcceptedCase{"EmptyObject", "{}", JSONTopLevel::Object},
        AcceptedCase{"EmptyArray", "[]", JSONTopLevel::Array},
        AcceptedCase{"Whitespace", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n\n", JSONTopLevel::Object},
        AcceptedCase{"Scalars", "[1,-0,-0.5e+10,2E-3,true,false,null,\"x\",\"\"]",
                     JSONTopLevel::Array},
        AcceptedCase{"Nested", R"({"a":[{"b":{"c":[[],{}]}}],"d":null})", JSONTopLevel::Object},
        AcceptedCase{"ArrayOfObjects", R"([{},{"k":"v"}])", JSONTopLevel::Array},
        AcceptedCase{"DuplicateKeys", R"({"a":1,"a":2})", JSONTopLevel::Object},
        AcceptedCase{"Escapes", R"(["\"\\\/\b\f\n\r\t\u0000\u001F"])", JSONTopLevel::Array},
        AcceptedCase{"UnicodeEscapes", R"({"\u00e9":"\uD83D\uDE00\uFFFF"})", JSONTopLevel::Object},
        AcceptedCase{"RawUTF8", "[\"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600\"]",
                     JSONTopLevel::Array},
        AcceptedCase{"ByteOrderMark", "\xef\xbb\xbf{}", JSONTopLevel::Object},
        AcceptedCase{"HugeNumbers", "[1e400,-1E+99999,1e-400,123456789012345678901234567890]",
                     JSONTopLevel::Array},
        AcceptedCase{"HugeNumberAsMemberValue", R"({"1e999\"":1e999,"n":-2e500})",
                     JSONTopLevel::Object},
        AcceptedCase{"MaximumDepth", nestedArrays(kMaximumJSONNestingDepth), JSONTopLevel::Array},
        AcceptedCase{"MaximumDepthOfObjects",
                     repeated("{\"a\":", kMaximumJSONNestingDepth - 1) + "{}" +
                         repeated("}", kMaximumJSONNestingDepth - 1),
                     JSONTopLevel::Object}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

struct RefusedCase {
    const char* name;
    // Must be a std::string built with the s suffix where a row contains NUL bytes; a plain
    // literal would be cut at the first one and would test a shorter text.
    std::string text;
    std::string debugDescription;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderRefuses : public ::testing::TestWithParam<RefusedCase> {};

// The domain, code and localized description are the same for all rows; only the debug description
// tells one cause from another, so it is compared in full, offset included.
TEST_P(ReaderRefuses, WithTheReadCorruptError) {
    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    EXPECT_EQ(serialization.JSONObjectWithData(bytesOf(GetParam().text), 0, error), std::nullopt);
    // Stops the test here on a null pointer, because the lines below dereference it.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), 3840);
    const auto& info = error->userInfo();
    // Has to be fatal as well: at() throws for a missing key. The any_cast then also pins the
    // stored type, since it throws unless the entry holds exactly a std::string.
    ASSERT_TRUE(info.contains(std::string(NSDebugDescriptionKey)));
    EXPECT_EQ(std::any_cast<std::string>(info.at(std::string(NSDebugDescriptionKey))),
              GetParam().debugDescription);
    EXPECT_EQ(error->localizedDescription(),
              "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
}

// Expected where the text starts with a complete scalar, whatever comes after it: "1 {}" gets this
// message and not the one for garbage at the end.
constexpr const char* kFragments =
    "JSON text did not start with array or object and option to allow fragments not set.";

// Offsets are zero-based and point at the place where reading failed. In [1,] the closing bracket
// at 3 stands where a value should be; in [tru] the bracket at 4 breaks the literal. When the text
// ends too early the offset equals its length, so [1, gives 3. For nesting it is the first opener
// past the limit of 512: each {"a": has 5 characters, so the object row gives 512 * 5 = 2560. In
// TooDeepAfterStrings the prefix has 7 characters and opens one level, so the 512th further
// opener, at 7 + 511 = 518, is refused; brackets inside the string do not count.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReaderRefuses,
    ::testing::Values(
        RefusedCase{"Empty", "", "No value."},
        RefusedCase{"OnlyWhitespace", " \r\n\t ", "No value."},
        RefusedCase{"OnlyByteOrderMark", "\xef\xbb\xbf", "No value."},
        RefusedCase{"True", "true", kFragments}, RefusedCase{"False", "false", kFragments},
        RefusedCase{"Null", "null", kFragments}, RefusedCase{"Number", "1", kFragments},
        RefusedCase{"HugeNumber", "1e400", kFragments}, RefusedCase{"String", "\"s\"", kFragments},
        RefusedCase{"ScalarAfterByteOrderMark", "\xef\xbb\xbf 0", kFragments},
        RefusedCase{"ScalarThenObject", "1 {}", kFragments},
        RefusedCase{"Html", "<html><body>502 Bad Gateway</body></html>",
                    "Invalid value around character 0."},
        RefusedCase{"PlainText", "OK", "Invalid value around character 0."},
        RefusedCase{"FormFeedIsNoWhitespace", "\f{}", "Invalid value around character 0."},
        RefusedCase{"NoBreakSpaceIsNoWhitespace", "\xc2\xa0{}",
                    "Invalid value around character 0."},
        RefusedCase{"Utf16", "\xff\xfe{\0}\0"s, "Invalid value around character 0."},
        RefusedCase{"MissingValue", "[1,]", "Invalid value around character 3."},
        RefusedCase{"MissingMemberValue", R"({"a":})", "Invalid value around character 5."},
        RefusedCase{"BadLiteral", "[tru]", "Invalid value around character 4."},
        RefusedCase{"NaN", "[NaN]", "Invalid value around character 1."},
        RefusedCase{"NumberWithoutFraction", "[1.]", "Invalid value around character 3."},
        RefusedCase{"Comment", "[1/*c*/]", "Badly formed array around character 2."},
        RefusedCase{"LeadingZero", "[01]", "Badly formed array around character 2."},
        RefusedCase{"MissingComma", "[1 2]", "Badly formed array around character 3."},
        RefusedCase{"KeyNotAString", "{1:2}",
                    "No string key for value in object around character 1."},
        RefusedCase{"SingleQuotes", "{'a':1}",
                    "No string key for value in object around character 1."},
        RefusedCase{"TrailingCommaInObject", R"({"a":1,})",
                    "No string key for value in object around character 7."},
        RefusedCase{"MissingColon", R"({"a" 1})", "Badly formed object around character 5."},
        RefusedCase{"MissingMemberComma", R"({"a":1 "b":2})",
                    "Badly formed object around character 9."},
        RefusedCase{"MismatchedBracket", R"({"a":1])", "Badly formed object around character 6."},
        RefusedCase{"TruncatedObject", R"({"a":)", "Unexpected end of file around character 5."},
        RefusedCase{"TruncatedArray", "[1,", "Unexpected end of file around character 3."},
        RefusedCase{"OnlyOpener", "{", "Unexpected end of file around character 1."},
        RefusedCase{"UnterminatedString", "[\"abc", "Unterminated string around character 5."},
        RefusedCase{"GarbageAfterObject", "{}x", "Garbage at end around character 2."},
        RefusedCase{"SecondArray", "[] \n[]", "Garbage at end around character 4."},
        RefusedCase{"ExtraCloser", R"({"a":"}"}})", "Garbage at end around character 9."},
        RefusedCase{"TrailingNul", "[\"a\"]\0"s, "Garbage at end around character 5."},
        // nlohmann takes a NUL outside strings for the end of the input.
        RefusedCase{"NulAfterObject", "{}\0x"s, "Garbage at end around character 2."},
        RefusedCase{"NulAfterArray", "[] \0"s, "Garbage at end around character 3."},
        RefusedCase{"OnlyNul", "\0"s, "Invalid value around character 0."},
        RefusedCase{"NulAsValue", "[\0]"s, "Invalid value around character 1."},
        RefusedCase{"NulAfterNumber", "[1\0]"s, "Badly formed array around character 2."},
        RefusedCase{"NulAfterMember", "{\"a\":1\0}"s, "Badly formed object around character 6."},
        RefusedCase{"TrailingInvalidUTF8", "{}\xff", "Garbage at end around character 2."},
        RefusedCase{"StrayByteInString", "[\"\xff\"]",
                    "Unable to convert data to string around character 2."},
        RefusedCase{"BrokenSequenceInString", "[\"\xc3(\"]",
                    "Unable to convert data to string around character 3."},
        RefusedCase{"EncodedSurrogateInString", "[\"\xed\xa0\x80\"]",
                    "Unable to convert data to string around character 3."},
        RefusedCase{"OverlongInString", "[\"\xc0\xaf\"]",
                    "Unable to convert data to string around character 2."},
        RefusedCase{"RawLineBreakInString", "[\"a\nb\"]",
                    "Unescaped control character around character 3."},
        RefusedCase{"RawNulInString", "[\"a\0b\"]"s,
                    "Unescaped control character around character 3."},
        RefusedCase{"UnknownEscape", R"(["\x"])", "Invalid escape sequence around character 3."},
        RefusedCase{"ShortUnicodeEscape", R"(["\u12"])",
                    "Invalid escape sequence around character 6."},
        RefusedCase{"LoneHighSurrogate", R"(["\ud800"])",
                    "Missing low code point in surrogate pair around character 8."},
        RefusedCase{"HighSurrogateThenText", R"(["\ud800\u0041"])",
                    "Missing low code point in surrogate pair around character 13."},
        RefusedCase{"LoneLowSurrogate", R"(["\udc00"])",
                    "Unable to convert hex escape sequence (no high character) to UTF8-encoded "
                    "character around character 7."},
        RefusedCase{"HugeNumberThenTruncated", "[1e400",
                    "Unexpected end of file around character 6."},
        RefusedCase{"HugeNumberThenGarbage", "[1e400 x]", "Badly formed array around character 7."},
        RefusedCase{"HugeNumberWithTrailingExponent", "[1e400e]",
                    "Badly formed array around character 6."},
        // After a huge number the numbers are read from a rewritten copy; a
        // malformed one must not turn into a well-formed one there.
        RefusedCase{"DoubleMinusAfterHugeNumber", "[1e400,--1]",
                    "Invalid value around character 8."},
        RefusedCase{"EmptyFractionBeforeMinusAfterHugeNumber", "[1e400,1.-1]",
                    "Invalid value around character 9."},
        RefusedCase{"ExponentSignsAfterHugeNumber", "[1e400,0e+-1]",
                    "Invalid value around character 10."},
        RefusedCase{"TooDeep", nestedArrays(kMaximumJSONNestingDepth + 1),
                    "Too many nested arrays or dictionaries around character 512."},
        RefusedCase{"TooDeepOfObjects",
                    repeated("{\"a\":", kMaximumJSONNestingDepth) + "{}" +
                        repeated("}", kMaximumJSONNestingDepth),
                    "Too many nested arrays or dictionaries around character 2560."},
        RefusedCase{"TooDeepAfterStrings", "[\"[[[\"," + repeated("[", kMaximumJSONNestingDepth),
                    "Too many nested arrays or dictionaries around character 518."},
        // 100,000 openers: refused at the limit without reading on, and
        // without deep recursion anywhere.
        RefusedCase{"HostileDepth", repeated("[", 100000),
                    "Too many nested arrays or dictionaries around character 512."},
        RefusedCase{"HostileDepthAfterHugeNumber", "[1e999," + repeated("[", 100000),
                    "Too many nested arrays or dictionaries around character 518."}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(ReaderTest, ReadingOptionsDoNotAdmitFragments) {
    // NSJSONReadingFragmentsAllowed and the container options: a top-level
    // scalar has no kind to report, so it stays refused.
    NlohmannJSONSerialization serialization;
    // Tries the three low bits one at a time and then together, as 7 is 1 | 2 | 4, so neither a
    // single option nor their combination lets a scalar through.
    for (unsigned options : {1u, 2u, 4u, 7u}) {
        ErrorPtr error;
        EXPECT_EQ(serialization.JSONObjectWithData(bytesOf("true"), options, error), std::nullopt);
        EXPECT_NE(error, nullptr);
        // A second pointer is needed here: the first one still holds the error of the refusal
        // above, and the null check below would fail on it.
        ErrorPtr none;
        EXPECT_EQ(serialization.JSONObjectWithData(bytesOf("[]"), options, none),
                  JSONTopLevel::Array);
        EXPECT_EQ(none, nullptr);
    }
}

// Goes through the factory and the interface it returns, where the other tests construct the class
// directly, so this is the test that notices a factory returning null or a reader that does not
// work.
TEST(ReaderTest, FactoryMakesAWorkingReader) {
    auto serialization = linux_impl::makeJSONSerialization();
    ASSERT_NE(serialization, nullptr);
    ErrorPtr error;
    EXPECT_EQ(serialization->JSONObjectWithData(bytesOf("{}"), 0, error), JSONTopLevel::Object);
}

}  // namespace
}  // namespace quillfern::platform::nlohmann_impl
