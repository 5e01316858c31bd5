// UTF-8 validity of texts read from the platform.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"
#include "support/cases.h"

namespace quillfern {
namespace {

using testing::PrintTo;

using platform::isValidUTF8;

// Runs the validity check over a table of byte strings, each paired with the verdict expected. The
// accepted strings sit at the edges of each sequence length and of the surrogate gap; the refused
// ones lie just past those edges, or are cut short or broken in the middle.
struct Utf8Case {
    const char* name;
    // Carries its own length, so a NUL byte can be part of a case, as in "a\0b" built with length
    // 3. In the literals, a hex escape takes in every hex digit after it, so none may follow
    // directly.
    std::string bytes;
    bool valid;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, JudgesTheBytes) {
    EXPECT_EQ(isValidUTF8(GetParam().bytes), GetParam().valid);
}

// Neighbouring cases pin each boundary from both sides. E0 A0 80 is U+0800, the first value
// needing three bytes; E0 9F BF would give U+07FF, which fits in two, so it is overlong and
// refused. Likewise F4 8F BF BF is U+10FFFF, and F4 90 80 80 would be one more.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Utf8Case{.name = "Empty", .bytes = "", .valid = true},
        Utf8Case{.name = "Ascii", .bytes = "Debian 12", .valid = true},
        Utf8Case{.name = "NulByte", .bytes = std::string("a\0b", 3), .valid = true},
        Utf8Case{.name = "TwoBytes", .bytes = "Caf\xC3\xA9", .valid = true},
        Utf8Case{.name = "LowestTwoBytes", .bytes = "\xC2\x80", .valid = true},
        Utf8Case{.name = "ThreeBytes", .bytes = "\xE2\x82\xAC", .valid = true},
        Utf8Case{.name = "LowestThreeBytes", .bytes = "\xE0\xA0\x80", .valid = true},
        Utf8Case{.name = "BelowSurrogates", .bytes = "\xED\x9F\xBF", .valid = true},
        Utf8Case{.name = "AboveSurrogates", .bytes = "\xEE\x80\x80", .valid = true},
        Utf8Case{.name = "Uffff", .bytes = "\xEF\xBF\xBF", .valid = true},
        Utf8Case{.name = "LowestFourBytes", .bytes = "\xF0\x90\x80\x80", .valid = true},
        Utf8Case{.name = "HighestScalar", .bytes = "\xF4\x8F\xBF\xBF", .valid = true},
        Utf8Case{.name = "OverlongNul", .bytes = "\xC0\x80", .valid = false},
        Utf8Case{.name = "OverlongC1", .bytes = "\xC1\xBF", .valid = false},
        Utf8Case{.name = "OverlongThreeBytes", .bytes = "\xE0\x9F\xBF", .valid = false},
        Utf8Case{.name = "OverlongFourBytes", .bytes = "\xF0\x8F\xBF\xBF", .valid = false},
        Utf8Case{.name = "FirstSurrogate", .bytes = "\xED\xA0\x80", .valid = false},
        Utf8Case{.name = "LastSurrogate", .bytes = "\xED\xBF\xBF", .valid = false},
        Utf8Case{.name = "AboveU10FFFF", .bytes = "\xF4\x90\x80\x80", .valid = false},
        Utf8Case{.name = "LeadF5", .bytes = "\xF5\x80\x80\x80", .valid = false},
        Utf8Case{.name = "ByteFF", .bytes = "a\xFF", .valid = false},
        Utf8Case{.name = "LoneContinuation", .bytes = "\x80", .valid = false},
        Utf8Case{.name = "TruncatedTwoBytes", .bytes = "ab\xC3", .valid = false},
        Utf8Case{.name = "TruncatedThreeBytes", .bytes = "ab\xE2\x82", .valid = false},
        Utf8Case{.name = "TruncatedFourBytes", .bytes = "\xF0\x90\x80", .valid = false},
        Utf8Case{.name = "BadSecondByte", .bytes = "\xC3\x28", .valid = false},
        Utf8Case{.name = "BadThirdByte", .bytes = "\xE2\x82\x28", .valid = false},
        Utf8Case{.name = "BadFourthByte", .bytes = "\xF0\x90\x80\x28", .valid = false},
        Utf8Case{.name = "FiveByteForm", .bytes = "\xF8\x88\x80\x80\x80", .valid = false}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern
