// The os-release / machine-info assignment parser.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/key_value_file.h"
#include "support/cases.h"

namespace quillfern {
namespace {

using testing::PrintTo;

using platform::linux_impl::parseKeyValueText;

struct ParseCase {
    const char* name;
    // A std::string and not a C string, because one case has a NUL byte inside the text:
    // "X=a\0b\n" needs its length of 6 given explicitly, or it would end after "a".
    std::string text;
    const char* key;
    // An empty string is a real value here: "X=" and "X=\"\"" both expect "", while a rejected
    // line expects nothing.
    std::optional<std::string> expected;  // nothing: the key is absent
};

class KeyValueParseTest : public ::testing::TestWithParam<ParseCase> {};

// Looks the key up with find(), because operator[] would insert an empty entry and make a missing
// key look like an empty value.
TEST_P(KeyValueParseTest, ReadsTheValue) {
    auto entries = parseKeyValueText(GetParam().text);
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
        ParseCase{.name = "Plain", .text = "ID=debian\n", .key = "ID", .expected = "debian"},
        ParseCase{.name = "DoubleQuoted",
                  .text = "NAME=\"Debian GNU/Linux\"\n",
                  .key = "NAME",
                  .expected = "Debian GNU/Linux"},
        ParseCase{.name = "SingleQuoted",
                  .text = "NAME='A \"quoted\" name'\n",
                  .key = "NAME",
                  .expected = "A \"quoted\" name"},
        ParseCase{.name = "DoubleQuotedEscapes",
                  .text = "X=\"a\\$b\\\"c\\\\d\\`e\"\n",
                  .key = "X",
                  .expected = "a$b\"c\\d`e"},
        ParseCase{.name = "OtherBackslashKeptInDoubleQuotes",
                  .text = "X=\"a\\nb\\'c\"\n",
                  .key = "X",
                  .expected = "a\\nb\\'c"},
        ParseCase{.name = "SingleQuotesAreLiteral",
                  .text = "X='a\\$b\\\\c'\n",
                  .key = "X",
                  .expected = "a\\$b\\\\c"},
        ParseCase{
            .name = "UnquotedEscape", .text = "X=a\\ b\\$c\n", .key = "X", .expected = "a b$c"},
        ParseCase{.name = "NoExpansion",
                  .text = "HOME=/home/anna\nX=\"$HOME ${HOME} `id`\"\n",
                  .key = "X",
                  .expected = "$HOME ${HOME} `id`"},
        ParseCase{.name = "EqualsInValue", .text = "X=a=b\n", .key = "X", .expected = "a=b"},
        ParseCase{.name = "HashInValue", .text = "X=a#b\n", .key = "X", .expected = "a#b"},
        ParseCase{.name = "EmptyUnquoted", .text = "X=\n", .key = "X", .expected = ""},
        ParseCase{.name = "EmptyQuoted", .text = "X=\"\"\n", .key = "X", .expected = ""},
        ParseCase{.name = "InnerBlanksKept",
                  .text = "X=\"  two  words  \"\n",
                  .key = "X",
                  .expected = "  two  words  "},
        ParseCase{.name = "UnquotedTrailingBlanksDropped",
                  .text = "X=value  \t\n",
                  .key = "X",
                  .expected = "value"},
        ParseCase{.name = "BlanksAroundKeyAndValue",
                  .text = "  X = value\n",
                  .key = "X",
                  .expected = "value"},
        ParseCase{
            .name = "BlankAfterClosingQuote", .text = "X=\"v\"  \n", .key = "X", .expected = "v"},
        ParseCase{
            .name = "CommentLine", .text = "# X=1\nY=2\n", .key = "X", .expected = std::nullopt},
        ParseCase{
            .name = "IndentedComment", .text = "   # X=1\n", .key = "X", .expected = std::nullopt},
        ParseCase{.name = "CommentThenValue", .text = "# X=1\nX=2\n", .key = "X", .expected = "2"},
        ParseCase{.name = "BlankLines", .text = "\n\n  \t\nX=1\n\n", .key = "X", .expected = "1"},
        ParseCase{.name = "LaterDuplicateWins",
                  .text = "X=1\nX=\"2\"\nX='3'\n",
                  .key = "X",
                  .expected = "3"},
        ParseCase{.name = "MissingKey",
                  .text = "ID=debian\n",
                  .key = "VERSION_ID",
                  .expected = std::nullopt},
        ParseCase{.name = "KeysAreCaseSensitive",
                  .text = "version_id=12\n",
                  .key = "VERSION_ID",
                  .expected = std::nullopt},
        ParseCase{.name = "KeyIsNotAPrefix",
                  .text = "VERSION_ID_LIKE=12\n",
                  .key = "VERSION_ID",
                  .expected = std::nullopt},
        ParseCase{.name = "EmptyText", .text = "", .key = "X", .expected = std::nullopt},
        ParseCase{.name = "NoFinalLineFeed", .text = "A=1\nX=last", .key = "X", .expected = "last"},
        ParseCase{.name = "CrLfLines", .text = "X=1\r\nY=\"2\"\r\n", .key = "Y", .expected = "2"},
        ParseCase{.name = "CrLfUnquoted", .text = "X=1\r\n", .key = "X", .expected = "1"},
        ParseCase{.name = "LineWithoutEquals",
                  .text = "garbage line\nX=1\n",
                  .key = "X",
                  .expected = "1"},
        ParseCase{.name = "InvalidKey", .text = "1X=2\n", .key = "1X", .expected = std::nullopt},
        ParseCase{
            .name = "KeyWithHyphen", .text = "X-Y=2\n", .key = "X-Y", .expected = std::nullopt},
        ParseCase{.name = "NoKey", .text = "=2\n", .key = "", .expected = std::nullopt},
        ParseCase{.name = "UnterminatedQuoteSkipped",
                  .text = "X=\"abc\nY=1\n",
                  .key = "X",
                  .expected = std::nullopt},
        ParseCase{.name = "UnterminatedQuoteKeepsEarlier",
                  .text = "X=1\nX=\"abc\n",
                  .key = "X",
                  .expected = "1"},
        ParseCase{.name = "LineAfterUnterminatedQuote",
                  .text = "X=\"abc\nY=1\n",
                  .key = "Y",
                  .expected = "1"},
        ParseCase{.name = "TextAfterClosingQuote",
                  .text = "X=\"a\" b\n",
                  .key = "X",
                  .expected = std::nullopt},
        ParseCase{.name = "ConcatenatedQuotes",
                  .text = "X=\"a\"'b'\n",
                  .key = "X",
                  .expected = std::nullopt},
        ParseCase{.name = "EscapedClosingQuoteIsNotTheEnd",
                  .text = "X=\"a\\\"\n",
                  .key = "X",
                  .expected = std::nullopt},
        ParseCase{.name = "BytesUnjudged",
                  .text = "X=\"\xFF\xC0\"\n",
                  .key = "X",
                  .expected = "\xFF\xC0"},
        ParseCase{.name = "NulByteKept",
                  .text = std::string("X=a\0b\n", 6),
                  .key = "X",
                  .expected = std::string("a\0b", 3)}),
    testing::CaseName());

// A plain test that takes no parameter. The parameterised cases are registered as
// Cases/KeyValueParseTest, so sharing the name does not mix the two. It checks that a complete
// file with quoted and unquoted lines is read as a whole, where most cases above look at one or
// two assignments.
TEST(KeyValueParseTest, ReadsARealOsRelease) {
    const std::string text =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\n"
        "VERSION=\"12 (bookworm)\"\n"
        "VERSION_CODENAME=bookworm\n"
        "ID=debian\n"
        "HOME_URL=\"https://www.debian.org/\"\n";
    // Not const, because the lookups below use operator[].
    auto entries = parseKeyValueText(text);
    // Must come before those lookups: operator[] adds an entry for a missing key, which could
    // bring the count up to the expected figure. Seven lines with seven different keys have to
    // give seven entries, so no line is lost and none is split in two.
    EXPECT_EQ(entries.size(), 7u);
    // Blanks, the slash and the parentheses are ordinary characters inside quotes; only the quotes
    // themselves are removed.
    EXPECT_EQ(entries["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(entries["VERSION_ID"], "12");
    // The unquoted form gives the same kind of plain text as the quoted ones, without the line
    // feed.
    EXPECT_EQ(entries["VERSION_CODENAME"], "bookworm");
    EXPECT_EQ(entries["HOME_URL"], "https://www.debian.org/");
}

}  // namespace
}  // namespace quillfern
