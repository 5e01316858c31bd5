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
#include "support/cases.h"

namespace quillfern::platform::nlohmann_impl {
namespace {

using testing::PrintTo;

using namespace std::string_literals;

// Joins count copies of piece, for the texts whose nesting is too deep to spell out; a count of 0
// gives the empty string. A piece may be longer than one byte, which moves the expected offsets:
// 512 copies of the 5-byte {"a": put the next opener at character 5 * 512 = 2560, the place that
// TooDeepOfObjects names.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    // Takes the full size up front, so the cases with 100,000 openers are appended without
    // regrowing the buffer on the way.
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Gives exactly depth levels with the innermost array empty: a depth of 3 gives [[[]]]. A depth of
// 0 gives the empty text, which is not an array at all.
std::string nestedArrays(std::size_t depth) {
    // As many closers as openers keep the text well formed, so depth is the only ground on which
    // TooDeep can be refused. The limit itself is still accepted: with 512 levels allowed,
    // nestedArrays(513) fails at character 512, the zero-based position of the 513th opener.
    return repeated("[", depth) + repeated("]", depth);
}

// Views the bytes of text without copying or owning them, so the string must outlive the span. A
// temporary, as in bytesOf("true"), lasts until the end of the full expression, which covers the
// reader call it is passed to; a span kept in a variable would dangle.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    // The length comes from size() and not from a search for a terminator, so NUL bytes inside or
    // at the end of a text reach the reader. The cast only changes the element type from char to
    // an unsigned byte.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct AcceptedCase {
    const char* name;
    // Owns its bytes because some texts are computed at start-up, such as the nested ones, and a
    // view of those would outlive its temporary.
    std::string text;
    // The reader reports no more than this kind, so a case cannot check the values inside the
    // text, only that they did not cause a refusal.
    JSONTopLevel topLevel;
};

class ReaderAccepts : public ::testing::TestWithParam<AcceptedCase> {};

// Runs once for each AcceptedCase. Reader and error pointer are locals, so no case sees what
// another one left behind.
TEST_P(ReaderAccepts, ReportsTheTopLevelKind) {
    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    // The result is an optional: a kind when the text is accepted, nullopt when it is refused.
    // Options are 0 here; other values are covered by ReadingOptionsDoNotAdmitFragments.
    EXPECT_EQ(serialization.JSONObjectWithData(bytesOf(GetParam().text), 0, error),
              GetParam().topLevel);
    // Success must leave the error pointer null, so a caller may judge by either the result or the
    // error.
    EXPECT_EQ(error, nullptr);
}

// Several cases pin down leniency that a change could easily lose: a leading byte order mark is
// skipped, repeated keys are allowed, and numbers beyond the range of a double, such as 1e400, are
// no error. HugeNumberAsMemberValue has a key that itself contains 1e999 and an escaped quote, so
// a search for huge numbers must respect string boundaries. MaximumDepthOfObjects wraps {} in 511
// objects, which makes 512 levels, the deepest nesting accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReaderAccepts,
    ::testing::Values(
        AcceptedCase{.name = "EmptyObject", .text = "{}", .topLevel = JSONTopLevel::Object},
        AcceptedCase{.name = "EmptyArray", .text = "[]", .topLevel = JSONTopLevel::Array},
        AcceptedCase{.name = "Whitespace",
                     .text = " \t\r\n{ \"a\" : [ 1 , 2 ] }\n\n",
                     .topLevel = JSONTopLevel::Object},
        AcceptedCase{.name = "Scalars",
                     .text = "[1,-0,-0.5e+10,2E-3,true,false,null,\"x\",\"\"]",
                     .topLevel = JSONTopLevel::Array},
        AcceptedCase{.name = "Nested",
                     .text = R"({"a":[{"b":{"c":[[],{}]}}],"d":null})",
                     .topLevel = JSONTopLevel::Object},
        AcceptedCase{
            .name = "ArrayOfObjects", .text = R"([{},{"k":"v"}])", .topLevel = JSONTopLevel::Array},
        AcceptedCase{
            .name = "DuplicateKeys", .text = R"({"a":1,"a":2})", .topLevel = JSONTopLevel::Object},
        AcceptedCase{.name = "Escapes",
                     .text = R"(["\"\\\/\b\f\n\r\t\u0000\u001F"])",
                     .topLevel = JSONTopLevel::Array},
        AcceptedCase{.name = "UnicodeEscapes",
                     .text = R"({"\u00e9":"\uD83D\uDE00\uFFFF"})",
                     .topLevel = JSONTopLevel::Object},
        AcceptedCase{.name = "RawUTF8",
                     .text = "[\"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600\"]",
                     .topLevel = JSONTopLevel::Array},
        AcceptedCase{
            .name = "ByteOrderMark", .text = "\xef\xbb\xbf{}", .topLevel = JSONTopLevel::Object},
        AcceptedCase{.name = "HugeNumbers",
                     .text = "[1e400,-1E+99999,1e-400,123456789012345678901234567890]",
                     .topLevel = JSONTopLevel::Array},
        AcceptedCase{.name = "HugeNumberAsMemberValue",
                     .text = R"({"1e999\"":1e999,"n":-2e500})",
                     .topLevel = JSONTopLevel::Object},
        AcceptedCase{.name = "MaximumDepth",
                     .text = nestedArrays(kMaximumJSONNestingDepth),
                     .topLevel = JSONTopLevel::Array},
        AcceptedCase{.name = "MaximumDepthOfObjects",
                     .text = repeated("{\"a\":", kMaximumJSONNestingDepth - 1) + "{}" +
                             repeated("}", kMaximumJSONNestingDepth - 1),
                     .topLevel = JSONTopLevel::Object}),
    testing::CaseName());

// The unnamed namespace keeps this type apart from the RefusedCase in json_writer_test.cpp, which
// has other members but sits in the same outer namespace.
struct RefusedCase {
    const char* name;
    // Texts with a NUL are written with the s suffix, which keeps the literal's full length.
    // Without it the string would end at the first NUL: NulAfterObject would shrink to {}, a text
    // that is accepted.
    std::string text;
    // Compared as a whole, offset included. Offsets count from zero in the text as passed in: in
    // [1,] character 3 is the bracket standing where a value was due. When the input ends too
    // early the offset equals its length, so [1, also gives 3, but with the end of file message.
    std::string debugDescription;
};

class ReaderRefuses : public ::testing::TestWithParam<RefusedCase> {};

// Checks the two sides of a refusal together: no kind is returned, and the error is filled in.
// Domain, code and localized text are the same for every case; only the debug description tells
// the cases apart.
TEST_P(ReaderRefuses, WithTheReadCorruptError) {
    NlohmannJSONSerialization serialization;
    ErrorPtr error;
    EXPECT_EQ(serialization.JSONObjectWithData(bytesOf(GetParam().text), 0, error), std::nullopt);
    // Has to be an ASSERT, since the lines below dereference the error and a null one would crash
    // the test program instead of failing one case.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), 3840);
    const auto& info = error->userInfo();
    // Stops the case when the key is absent, because at() below would throw. The key constant is
    // turned into a std::string for the lookup.
    ASSERT_TRUE(info.contains(std::string(NSDebugDescriptionKey)));
    // The cast succeeds only if the entry holds exactly a std::string; a description stored as a C
    // string would throw bad_any_cast.
    EXPECT_EQ(std::any_cast<std::string>(info.at(std::string(NSDebugDescriptionKey))),
              GetParam().debugDescription);
    // The apostrophes are the typographic U+2019, so a text with plain ASCII ones does not match.
    EXPECT_EQ(error->localizedDescription(),
              "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
}

// Expected whenever the text begins with a complete scalar, whatever follows: 1 {} gets this
// message and not the one about garbage at the end. A text that begins with no JSON value at all,
// such as OK, is an invalid value at character 0 instead. This message carries no offset.
constexpr const char* kFragments =
    "JSON text did not start with array or object and option to allow fragments not set.";

// Worked offsets for the less obvious cases. In ExtraCloser the brace at 6 is inside a string, the
// one at 8 closes the object, and the one at 9 is garbage. In HighSurrogateThenText the second
// escape spans 8 to 13 and is reported at its last digit. After a huge number the offsets still
// refer to the original text: in [1e400,--1] the second minus is character 8. TooDeepAfterStrings
// has a 7-byte prefix that opens one level, so 511 more openers fit at 7 to 517 and the one at 518
// is refused; brackets inside its string do not count.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReaderRefuses,
    ::testing::Values(
        RefusedCase{.name = "Empty", .text = "", .debugDescription = "No value."},
        RefusedCase{.name = "OnlyWhitespace", .text = " \r\n\t ", .debugDescription = "No value."},
        RefusedCase{
            .name = "OnlyByteOrderMark", .text = "\xef\xbb\xbf", .debugDescription = "No value."},
        RefusedCase{.name = "True", .text = "true", .debugDescription = kFragments},
        RefusedCase{.name = "False", .text = "false", .debugDescription = kFragments},
        RefusedCase{.name = "Null", .text = "null", .debugDescription = kFragments},
        RefusedCase{.name = "Number", .text = "1", .debugDescription = kFragments},
        RefusedCase{.name = "HugeNumber", .text = "1e400", .debugDescription = kFragments},
        RefusedCase{.name = "String", .text = "\"s\"", .debugDescription = kFragments},
        RefusedCase{.name = "ScalarAfterByteOrderMark",
                    .text = "\xef\xbb\xbf 0",
                    .debugDescription = kFragments},
        RefusedCase{.name = "ScalarThenObject", .text = "1 {}", .debugDescription = kFragments},
        RefusedCase{.name = "Html",
                    .text = "<html><body>502 Bad Gateway</body></html>",
                    .debugDescription = "Invalid value around character 0."},
        RefusedCase{.name = "PlainText",
                    .text = "OK",
                    .debugDescription = "Invalid value around character 0."},
        RefusedCase{.name = "FormFeedIsNoWhitespace",
                    .text = "\f{}",
                    .debugDescription = "Invalid value around character 0."},
        RefusedCase{.name = "NoBreakSpaceIsNoWhitespace",
                    .text = "\xc2\xa0{}",
                    .debugDescription = "Invalid value around character 0."},
        RefusedCase{.name = "Utf16",
                    .text = "\xff\xfe{\0}\0"s,
                    .debugDescription = "Invalid value around character 0."},
        RefusedCase{.name = "MissingValue",
                    .text = "[1,]",
                    .debugDescription = "Invalid value around character 3."},
        RefusedCase{.name = "MissingMemberValue",
                    .text = R"({"a":})",
                    .debugDescription = "Invalid value around character 5."},
        RefusedCase{.name = "BadLiteral",
                    .text = "[tru]",
                    .debugDescription = "Invalid value around character 4."},
        RefusedCase{.name = "NaN",
                    .text = "[NaN]",
                    .debugDescription = "Invalid value around character 1."},
        RefusedCase{.name = "NumberWithoutFraction",
                    .text = "[1.]",
                    .debugDescription = "Invalid value around character 3."},
        RefusedCase{.name = "Comment",
                    .text = "[1/*c*/]",
                    .debugDescription = "Badly formed array around character 2."},
        RefusedCase{.name = "LeadingZero",
                    .text = "[01]",
                    .debugDescription = "Badly formed array around character 2."},
        RefusedCase{.name = "MissingComma",
                    .text = "[1 2]",
                    .debugDescription = "Badly formed array around character 3."},
        RefusedCase{.name = "KeyNotAString",
                    .text = "{1:2}",
                    .debugDescription = "No string key for value in object around character 1."},
        RefusedCase{.name = "SingleQuotes",
                    .text = "{'a':1}",
                    .debugDescription = "No string key for value in object around character 1."},
        RefusedCase{.name = "TrailingCommaInObject",
                    .text = R"({"a":1,})",
                    .debugDescription = "No string key for value in object around character 7."},
        RefusedCase{.name = "MissingColon",
                    .text = R"({"a" 1})",
                    .debugDescription = "Badly formed object around character 5."},
        RefusedCase{.name = "MissingMemberComma",
                    .text = R"({"a":1 "b":2})",
                    .debugDescription = "Badly formed object around character 9."},
        RefusedCase{.name = "MismatchedBracket",
                    .text = R"({"a":1])",
                    .debugDescription = "Badly formed object around character 6."},
        RefusedCase{.name = "TruncatedObject",
                    .text = R"({"a":)",
                    .debugDescription = "Unexpected end of file around character 5."},
        RefusedCase{.name = "TruncatedArray",
                    .text = "[1,",
                    .debugDescription = "Unexpected end of file around character 3."},
        RefusedCase{.name = "OnlyOpener",
                    .text = "{",
                    .debugDescription = "Unexpected end of file around character 1."},
        RefusedCase{.name = "UnterminatedString",
                    .text = "[\"abc",
                    .debugDescription = "Unterminated string around character 5."},
        RefusedCase{.name = "GarbageAfterObject",
                    .text = "{}x",
                    .debugDescription = "Garbage at end around character 2."},
        RefusedCase{.name = "SecondArray",
                    .text = "[] \n[]",
                    .debugDescription = "Garbage at end around character 4."},
        RefusedCase{.name = "ExtraCloser",
                    .text = R"({"a":"}"}})",
                    .debugDescription = "Garbage at end around character 9."},
        RefusedCase{.name = "TrailingNul",
                    .text = "[\"a\"]\0"s,
                    .debugDescription = "Garbage at end around character 5."},
        // nlohmann takes a NUL outside strings for the end of the input.
        RefusedCase{.name = "NulAfterObject",
                    .text = "{}\0x"s,
                    .debugDescription = "Garbage at end around character 2."},
        RefusedCase{.name = "NulAfterArray",
                    .text = "[] \0"s,
                    .debugDescription = "Garbage at end around character 3."},
        RefusedCase{.name = "OnlyNul",
                    .text = "\0"s,
                    .debugDescription = "Invalid value around character 0."},
        RefusedCase{.name = "NulAsValue",
                    .text = "[\0]"s,
                    .debugDescription = "Invalid value around character 1."},
        RefusedCase{.name = "NulAfterNumber",
                    .text = "[1\0]"s,
                    .debugDescription = "Badly formed array around character 2."},
        RefusedCase{.name = "NulAfterMember",
                    .text = "{\"a\":1\0}"s,
                    .debugDescription = "Badly formed object around character 6."},
        RefusedCase{.name = "TrailingInvalidUTF8",
                    .text = "{}\xff",
                    .debugDescription = "Garbage at end around character 2."},
        RefusedCase{.name = "StrayByteInString",
                    .text = "[\"\xff\"]",
                    .debugDescription = "Unable to convert data to string around character 2."},
        RefusedCase{.name = "BrokenSequenceInString",
                    .text = "[\"\xc3(\"]",
                    .debugDescription = "Unable to convert data to string around character 3."},
        RefusedCase{.name = "EncodedSurrogateInString",
                    .text = "[\"\xed\xa0\x80\"]",
                    .debugDescription = "Unable to convert data to string around character 3."},
        RefusedCase{.name = "OverlongInString",
                    .text = "[\"\xc0\xaf\"]",
                    .debugDescription = "Unable to convert data to string around character 2."},
        RefusedCase{.name = "RawLineBreakInString",
                    .text = "[\"a\nb\"]",
                    .debugDescription = "Unescaped control character around character 3."},
        RefusedCase{.name = "RawNulInString",
                    .text = "[\"a\0b\"]"s,
                    .debugDescription = "Unescaped control character around character 3."},
        RefusedCase{.name = "UnknownEscape",
                    .text = R"(["\x"])",
                    .debugDescription = "Invalid escape sequence around character 3."},
        RefusedCase{.name = "ShortUnicodeEscape",
                    .text = R"(["\u12"])",
                    .debugDescription = "Invalid escape sequence around character 6."},
        RefusedCase{
            .name = "LoneHighSurrogate",
            .text = R"(["\ud800"])",
            .debugDescription = "Missing low code point in surrogate pair around character 8."},
        RefusedCase{
            .name = "HighSurrogateThenText",
            .text = R"(["\ud800\u0041"])",
            .debugDescription = "Missing low code point in surrogate pair around character 13."},
        RefusedCase{.name = "LoneLowSurrogate",
                    .text = R"(["\udc00"])",
                    .debugDescription =
                        "Unable to convert hex escape sequence (no high character) to UTF8-encoded "
                        "character around character 7."},
        RefusedCase{.name = "HugeNumberThenTruncated",
                    .text = "[1e400",
                    .debugDescription = "Unexpected end of file around character 6."},
        RefusedCase{.name = "HugeNumberThenGarbage",
                    .text = "[1e400 x]",
                    .debugDescription = "Badly formed array around character 7."},
        RefusedCase{.name = "HugeNumberWithTrailingExponent",
                    .text = "[1e400e]",
                    .debugDescription = "Badly formed array around character 6."},
        // After a huge number the numbers are read from a rewritten copy; a
        // malformed one must not turn into a well-formed one there.
        RefusedCase{.name = "DoubleMinusAfterHugeNumber",
                    .text = "[1e400,--1]",
                    .debugDescription = "Invalid value around character 8."},
        RefusedCase{.name = "EmptyFractionBeforeMinusAfterHugeNumber",
                    .text = "[1e400,1.-1]",
                    .debugDescription = "Invalid value around character 9."},
        RefusedCase{.name = "ExponentSignsAfterHugeNumber",
                    .text = "[1e400,0e+-1]",
                    .debugDescription = "Invalid value around character 10."},
        RefusedCase{
            .name = "TooDeep",
            .text = nestedArrays(kMaximumJSONNestingDepth + 1),
            .debugDescription = "Too many nested arrays or dictionaries around character 512."},
        RefusedCase{
            .name = "TooDeepOfObjects",
            .text = repeated("{\"a\":", kMaximumJSONNestingDepth) + "{}" +
                    repeated("}", kMaximumJSONNestingDepth),
            .debugDescription = "Too many nested arrays or dictionaries around character 2560."},
        RefusedCase{
            .name = "TooDeepAfterStrings",
            .text = "[\"[[[\"," + repeated("[", kMaximumJSONNestingDepth),
            .debugDescription = "Too many nested arrays or dictionaries around character 518."},
        // 100,000 openers: refused at the limit without reading on, and
        // without deep recursion anywhere.
        RefusedCase{
            .name = "HostileDepth",
            .text = repeated("[", 100000),
            .debugDescription = "Too many nested arrays or dictionaries around character 512."},
        RefusedCase{
            .name = "HostileDepthAfterHugeNumber",
            .text = "[1e999," + repeated("[", 100000),
            .debugDescription = "Too many nested arrays or dictionaries around character 518."}),
    testing::CaseName());

// Each round tries one refused and one accepted text, so the options are shown neither to admit a
// scalar nor to disturb the reading of an array.
TEST(ReaderTest, ReadingOptionsDoNotAdmitFragments) {
    // NSJSONReadingFragmentsAllowed and the container options: a top-level
    // scalar has no kind to report, so it stays refused.
    NlohmannJSONSerialization serialization;
    // The three option bits one at a time, then all together: 1 | 2 | 4 = 7.
    for (unsigned options : {1u, 2u, 4u, 7u}) {
        // Declared inside the loop, so that an error from an earlier round cannot satisfy the
        // check in a later one.
        ErrorPtr error;
        EXPECT_EQ(serialization.JSONObjectWithData(bytesOf("true"), options, error), std::nullopt);
        EXPECT_NE(error, nullptr);
        // A second pointer that is still null. The first already holds the refusal, and reusing it
        // would make the check below depend on whether the reader clears it.
        ErrorPtr none;
        EXPECT_EQ(serialization.JSONObjectWithData(bytesOf("[]"), options, none),
                  JSONTopLevel::Array);
        EXPECT_EQ(none, nullptr);
    }
}

// The other tests construct NlohmannJSONSerialization themselves; this one gets its reader from
// the factory and shows that it can read a text.
TEST(ReaderTest, FactoryMakesAWorkingReader) {
    auto serialization = linux_impl::makeJSONSerialization();
    // Guards the dereference below, since the reader arrives through a pointer.
    ASSERT_NE(serialization, nullptr);
    ErrorPtr error;
    EXPECT_EQ(serialization->JSONObjectWithData(bytesOf("{}"), 0, error), JSONTopLevel::Object);
}

}  // namespace
}  // namespace quillfern::platform::nlohmann_impl
