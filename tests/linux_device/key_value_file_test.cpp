// The os-release / machine-info assignment parser.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/key_value_file.h"

namespace quillfern {
namespace {

using platform::linux_impl::parseKeyValueText;

// Parses small texts of KEY=value lines with parseKeyValueText and checks what one key maps to. A
// table row gives the text, the key to look up and the expected value, and the parameterized test
// turns the lookup into an optional, so that an absent key and an empty value stay different
// results. One further test reads a whole os-release text and also checks how many entries come
// out.
struct ParseCase {
    const char* label;
    std::string text;
    const char* key;
    std::optional<std::string> expected;  // nothing: the key is absent
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.label;
}

class KeyValueParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KeyValueParseTest, ReadsTheValue) {
    auto entries = parseKeyValueText(GetParam().text);
    // Uses find because operator[] would insert a missing key with an empty value, and an absent
    // key would then look like X= with nothing after it.
    auto it = entries.find(GetParam().key);
    std::optional<std::string> value;
    if (it != entries.end()) {
        value = it->second;
    }
    EXPECT_EQ(value, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyValueParseTest,
    ::testing::Values(
        ParseCase{"Plain", "ID=debian\n", "ID", "debian"},
        ParseCase{"DoubleQuoted", "NAME=\"Debian GNU/Linux\"\n", "NAME", "Debian GNU/Linux"},
        ParseCase{"SingleQuoted", "NAME='A \"quoted\" name'\n", "NAME", "A \"quoted\" name"},
        ParseCase{"DoubleQuotedEscapes", "X=\"a\\$b\\\"c\\\\d\\`e\"\n", "X", "a$b\"c\\d`e"},
        ParseCase{"OtherBackslashKeptInDoubleQuotes", "X=\"a\\nb\\'c\"\n", "X", "a\\nb\\'c"},
        ParseCase{"SingleQuotesAreLiteral", "X='a\\$b\\\\c'\n", "X", "a\\$b\\\\c"},
        ParseCase{"UnquotedEscape", "X=a\\ b\\$c\n", "X", "a b$c"},
        ParseCase{"NoExpansion", "HOME=/home/anna\nX=\"$HOME ${HOME} `id`\"\n", "X",
                  "$HOME ${HOME} `id`"},
        ParseCase{"EqualsInValue", "X=a=b\n", "X", "a=b"},
        ParseCase{"HashInValue", "X=a#b\n", "X", "a#b"},
        ParseCase{"EmptyUnquoted", "X=\n", "X", ""}, ParseCase{"EmptyQuoted", "X=\"\"\n", "X", ""},
        ParseCase{"InnerBlanksKept", "X=\"  two  words  \"\n", "X", "  two  words  "},
        ParseCase{"UnquotedTrailingBlanksDropped", "X=value  \t\n", "X", "value"},
        ParseCase{"BlanksAroundKeyAndValue", "  X = value\n", "X", "value"},
        ParseCase{"BlankAfterClosingQuote", "X=\"v\"  \n", "X", "v"},
        ParseCase{"CommentLine", "# X=1\nY=2\n", "X", std::nullopt},
        ParseCase{"IndentedComment", "   # X=1\n", "X", std::nullopt},
        ParseCase{"CommentThenValue", "# X=1\nX=2\n", "X", "2"},
        ParseCase{"BlankLines", "\n\n  \t\nX=1\n\n", "X", "1"},
        ParseCase{"LaterDuplicateWins", "X=1\nX=\"2\"\nX='3'\n", "X", "3"},
        ParseCase{"MissingKey", "ID=debian\n", "VERSION_ID", std::nullopt},
        ParseCase{"KeysAreCaseSensitive", "version_id=12\n", "VERSION_ID", std::nullopt},
        ParseCase{"KeyIsNotAPrefix", "VERSION_ID_LIKE=12\n", "VERSION_ID", std::nullopt},
        ParseCase{"EmptyText", "", "X", std::nullopt},
        ParseCase{"NoFinalLineFeed", "A=1\nX=last", "X", "last"},
        ParseCase{"CrLfLines", "X=1\r\nY=\"2\"\r\n", "Y", "2"},
        ParseCase{"CrLfUnquoted", "X=1\r\n", "X", "1"},
        ParseCase{"LineWithoutEquals", "garbage line\nX=1\n", "X", "1"},
        ParseCase{"InvalidKey", "1X=2\n", "1X", std::nullopt},
        ParseCase{"KeyWithHyphen", "X-Y=2\n", "X-Y", std::nullopt},
        ParseCase{"NoKey", "=2\n", "", std::nullopt},
        ParseCase{"UnterminatedQuoteSkipped", "X=\"abc\nY=1\n", "X", std::nullopt},
        ParseCase{"UnterminatedQuoteKeepsEarlier", "X=1\nX=\"abc\n", "X", "1"},
        ParseCase{"LineAfterUnterminatedQuote", "X=\"abc\nY=1\n", "Y", "1"},
        ParseCase{"TextAfterClosingQuote", "X=\"a\" b\n", "X", std::nullopt},
        ParseCase{"ConcatenatedQuotes", "X=\"a\"'b'\n", "X", std::nullopt},
        ParseCase{"EscapedClosingQuoteIsNotTheEnd", "X=\"a\\\"\n", "X", std::nullopt},
        ParseCase{"BytesUnjudged", "X=\"\xFF\xC0\"\n", "X", "\xFF\xC0"},
        ParseCase{"NulByteKept", std::string("X=a\0b\n", 6), "X", std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.label); });

// A plain TEST, so it runs once and not per table row.
TEST(KeyValueParseTest, ReadsARealOsRelease) {
    const std::string text =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\n"
        "VERSION=\"12 (bookworm)\"\n"
        "VERSION_CODENAME=bookworm\n"
        "ID=debian\n"
        "HOME_URL=\"https://www.debian.org/\"\n";
    auto entries = parseKeyValueText(text);
    // Must come before the lookups below: operator[] adds a key it does not find, which could hide
    // a missing entry by raising the count. Seven lines give seven entries.
    EXPECT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(entries["VERSION_ID"], "12");
    EXPECT_EQ(entries["VERSION_CODENAME"], "bookworm");
    EXPECT_EQ(entries["HOME_URL"], "https://www.debian.org/");
}

}  // namespace
}  // namespace quillfern
