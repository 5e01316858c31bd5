// UTF-8 validity of texts read from the platform.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace quillfern {
namespace {

using platform::isValidUTF8;

// Checks isValidUTF8 against a table of byte sequences, each marked valid or not. The rows sit
// mostly at the edges of the encoding, where a validator is easily off by one, and a single
// parameterized test compares the verdict with the expected one.
struct Utf8Case {
    const char* label;
    std::string bytes;
    bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.label;
}

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, JudgesTheBytes) {
    EXPECT_EQ(isValidUTF8(GetParam().bytes), GetParam().valid);
}

// Many refused rows lie right beside an accepted one. E0 A0 80 is U+0800, the lowest value that
// needs three bytes, while E0 9F BF would be U+07FF and so is overlong. ED 9F BF is U+D7FF, just
// below the surrogates, and ED A0 80 would be U+D800. F4 8F BF BF is U+10FFFF, and F4 90 80 80
// would be one higher. NUL is valid as a single byte but not as C0 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "Debian 12", true},
        Utf8Case{"NulByte", std::string("a\0b", 3), true},
        Utf8Case{"TwoBytes", "Caf\xC3\xA9", true}, Utf8Case{"LowestTwoBytes", "\xC2\x80", true},
        Utf8Case{"ThreeBytes", "\xE2\x82\xAC", true},
        Utf8Case{"LowestThreeBytes", "\xE0\xA0\x80", true},
        Utf8Case{"BelowSurrogates", "\xED\x9F\xBF", true},
        Utf8Case{"AboveSurrogates", "\xEE\x80\x80", true}, Utf8Case{"Uffff", "\xEF\xBF\xBF", true},
        Utf8Case{"LowestFourBytes", "\xF0\x90\x80\x80", true},
        Utf8Case{"HighestScalar", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"OverlongNul", "\xC0\x80", false}, Utf8Case{"OverlongC1", "\xC1\xBF", false},
        Utf8Case{"OverlongThreeBytes", "\xE0\x9F\xBF", false},
        Utf8Case{"OverlongFourBytes", "\xF0\x8F\xBF\xBF", false},
        Utf8Case{"FirstSurrogate", "\xED\xA0\x80", false},
        Utf8Case{"LastSurrogate", "\xED\xBF\xBF", false},
        Utf8Case{"AboveU10FFFF", "\xF4\x90\x80\x80", false},
        Utf8Case{"LeadF5", "\xF5\x80\x80\x80", false}, Utf8Case{"ByteFF", "a\xFF", false},
        Utf8Case{"LoneContinuation", "\x80", false}, Utf8Case{"TruncatedTwoBytes", "ab\xC3", false},
        Utf8Case{"TruncatedThreeBytes", "ab\xE2\x82", false},
        Utf8Case{"TruncatedFourBytes", "\xF0\x90\x80", false},
        Utf8Case{"BadSecondByte", "\xC3\x28", false},
        Utf8Case{"BadThirdByte", "\xE2\x82\x28", false},
        Utf8Case{"BadFourthByte", "\xF0\x90\x80\x28", false},
        Utf8Case{"FiveByteForm", "\xF8\x88\x80\x80\x80", false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quillfern
