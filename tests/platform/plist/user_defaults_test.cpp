// The user defaults file, used from one process: what it reads, how it
// writes, corrupt and binary files, and files of any size.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/plist/file_user_defaults.h"
#include "platform/plist/store_fixtures.h"
#include "support/cases.h"
#include "support/plist_entries.h"

namespace quillfern::store_test {
namespace {

using testing::PrintTo;

using platform::plist_impl::defaultsDomain;
using platform::plist_impl::FileUserDefaults;
using platform::plist_impl::kMaxDefaultsFileSize;
using platform::plist_impl::standardDefaultsPath;

// ---- boolForKey on what the file holds

struct StoredValueCase {
    const char* name;
    // The whole contents of the file, not just the value under test, so a case can also be binary,
    // cut short, empty or not a property list.
    std::string file;
    bool expected;
};

// The value under test lies under "k", the key the test reads. The "Corrupt" case relies on the
// whole file being longer than 120 bytes: substr(0, 120) of a shorter text would cut nothing, and
// the case would then hold a valid true.
std::vector<StoredValueCase> storedValueCases() {
    auto one = [](const std::string& value) { return dictWith("<key>k</key>" + value); };
    // The value goes into the XML unescaped, so a case with & or < in it would have to write the
    // entity itself.
    auto text = [&](const std::string& value) { return one("<string>" + value + "</string>"); };
    return {
        {.name = "Absent", .file = dictWith("<key>other</key><true/>"), .expected = false},
        {.name = "True", .file = one("<true/>"), .expected = true},
        {.name = "False", .file = one("<false/>"), .expected = false},
        {.name = "IntegerOne", .file = one("<integer>1</integer>"), .expected = true},
        {.name = "IntegerTwo", .file = one("<integer>2</integer>"), .expected = true},
        {.name = "IntegerNegative", .file = one("<integer>-3</integer>"), .expected = true},
        {.name = "IntegerZero", .file = one("<integer>0</integer>"), .expected = false},
        // Numbers: any value but zero is true, reals too.
        {.name = "RealOne", .file = one("<real>1.0</real>"), .expected = true},
        {.name = "RealHalf", .file = one("<real>0.5</real>"), .expected = true},
        {.name = "RealTiny", .file = one("<real>1e-300</real>"), .expected = true},
        {.name = "RealNegative", .file = one("<real>-2.5</real>"), .expected = true},
        {.name = "RealZero", .file = one("<real>0.0</real>"), .expected = false},
        {.name = "RealNegativeZero",
         .file = toBinaryPlist(one("<real>-0.0</real>")),
         .expected = false},
        {.name = "RealNaN", .file = one("<real>nan</real>"), .expected = true},
        // Texts: white space, a sign and zeros are skipped; then Y, y, T, t
        // or 1-9 is true.
        {.name = "StringYes", .file = text("YES"), .expected = true},
        {.name = "StringYesLower", .file = text("yes"), .expected = true},
        {.name = "StringTrue", .file = text("true"), .expected = true},
        {.name = "StringTrueCapital", .file = text("True"), .expected = true},
        {.name = "StringT", .file = text("t"), .expected = true},
        {.name = "StringOne", .file = text("1"), .expected = true},
        {.name = "StringNine", .file = text("9"), .expected = true},
        {.name = "StringDigitThenWords", .file = text("3 apples"), .expected = true},
        {.name = "StringLeadingBlanks", .file = text("   1"), .expected = true},
        {.name = "StringLeadingTab", .file = text("\t y"), .expected = true},
        {.name = "StringNoBreakSpace", .file = text("\u00a0Y"), .expected = true},
        {.name = "StringIdeographicSpace", .file = text("\u3000T"), .expected = true},
        {.name = "StringSignAndZeros", .file = text("-0001"), .expected = true},
        {.name = "StringPlusSign", .file = text("+5"), .expected = true},
        {.name = "StringZerosThenYes", .file = text("00Y"), .expected = true},
        {.name = "StringNo", .file = text("NO"), .expected = false},
        {.name = "StringFalse", .file = text("false"), .expected = false},
        {.name = "StringZero", .file = text("0"), .expected = false},
        {.name = "StringZeros", .file = text("000"), .expected = false},
        {.name = "StringSignedZero", .file = text("-0"), .expected = false},
        {.name = "StringTwoSigns", .file = text("--1"), .expected = false},
        {.name = "StringOn", .file = text("on"), .expected = false},
        {.name = "StringEmpty", .file = text(""), .expected = false},
        {.name = "StringBlanksOnly", .file = text("   "), .expected = false},
        {.name = "StringWordThenDigit", .file = text("x1"), .expected = false},
        {.name = "BinaryStringYes", .file = toBinaryPlist(text("YES")), .expected = true},
        {.name = "BinaryReal", .file = toBinaryPlist(one("<real>0.25</real>")), .expected = true},
        {.name = "Data", .file = one("<data>AQ==</data>"), .expected = false},
        {.name = "DateReadsFalse",
         .file = one("<date>2020-01-01T00:00:00Z</date>"),
         .expected = false},
        {.name = "ArrayOfTrue", .file = one("<array><true/></array>"), .expected = false},
        {.name = "Dictionary", .file = one("<dict><key>k</key><true/></dict>"), .expected = false},
        {.name = "BinaryTrue", .file = toBinaryPlist(one("<true/>")), .expected = true},
        {.name = "BinaryInteger",
         .file = toBinaryPlist(one("<integer>5</integer>")),
         .expected = true},
        {.name = "Corrupt", .file = one("<true/>").substr(0, 120), .expected = false},
        {.name = "Garbage", .file = "not a property list at all", .expected = false},
        {.name = "Empty", .file = "", .expected = false},
        {.name = "ArrayTopLevel",
         .file = xmlPlist("<array><string>k</string><true/></array>"),
         .expected = false},
        {.name = "StringTopLevel", .file = xmlPlist("<string>k</string>"), .expected = false},
    };
}

class StoredValueTest : public ::testing::TestWithParam<StoredValueCase> {};

TEST_P(StoredValueTest, BoolForKey) {
    ScratchDir dir;
    // Written before the defaults object exists, so the result does not depend on whether the file
    // is read on construction or on the first question.
    writeFile(dir / "d.plist", GetParam().file);
    FileUserDefaults defaults{dir / "d.plist"};
    EXPECT_EQ(defaults.boolForKey("k"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, StoredValueTest, ::testing::ValuesIn(storedValueCases()),
                         testing::CaseName());

TEST(UserDefaultsFile, NoFileReadsFalse) {
    ScratchDir dir;
    // Both the folder and the file are missing here, not just the file.
    FileUserDefaults defaults{dir / "missing" / "d.plist"};
    EXPECT_FALSE(defaults.boolForKey("k"));
    // Neither making the object nor asking it for a key may create the folder; only a write has a
    // reason to.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// ---- writes

TEST(UserDefaultsWrite, KeepsEveryOtherEntryOfAnyKind) {
    ScratchDir dir;
    // One entry for each kind of value, with a few at the edges of their kind. The integer
    // 18446744073709551615 is 2^64 - 1, which read as a signed 64-bit number would turn into -1,
    // while -7 needs the sign. The &amp; has to be escaped again when the entry is written back as
    // XML.
    const std::string others =
        "<key>name</key><string>Ünï &amp; co</string>"
        "<key>when</key><date>2020-01-01T00:00:00Z</date>"
        "<key>blob</key><data>AAEC/w==</data>"
        "<key>ratio</key><real>0.25</real>"
        "<key>negative</key><integer>-7</integer>"
        "<key>huge</key><integer>18446744073709551615</integer>"
        "<key>list</key><array><string>a</string><false/></array>"
        "<key>nested</key><dict><key>inner</key><integer>3</integer></dict>"
        "<key>flag</key><false/>";
    // Starting from the binary form makes the write convert every entry as well as keep it; the
    // last check of the test relies on this start.
    writeFile(dir / "d.plist", toBinaryPlist(dictWith(others)));
    const ParsedPlist before = parsePlistFile(dir / "d.plist");
    // Stops here if the starting file was not understood. Otherwise two empty maps could compare
    // equal below and prove nothing.
    ASSERT_EQ(before.entries.size(), 9u);

    FileUserDefaults defaults{dir / "d.plist"};
    // The value comes first and the key second.
    defaults.setBool(true, "added");
    EXPECT_TRUE(defaults.synchronize());

    ParsedPlist after = parsePlistFile(dir / "d.plist");
    ASSERT_TRUE(after.dictionary);
    EXPECT_EQ(after.entries.at("added"), valueXml("<true/>"));
    // With the new entry taken out, the rest must equal the old map as a whole, so a lost, changed
    // or extra entry fails alike.
    after.entries.erase("added");
    EXPECT_EQ(after.entries, before.entries);
    // The file is now the XML form.
    EXPECT_EQ(readFile(dir / "d.plist").rfind("<?xml", 0), 0u);
}

TEST(UserDefaultsWrite, SetThenReadInANewObject) {
    ScratchDir dir;
    {
        // The inner block ends this object's life before the next one is made, so what the second
        // object knows can only have come from the file.
        FileUserDefaults defaults{dir / "d.plist"};
        defaults.setBool(true, "on");
        // The same key is set twice, and the later value has to win both in this object and in the
        // file.
        defaults.setBool(true, "off");
        defaults.setBool(false, "off");
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_TRUE(defaults.boolForKey("on"));
        EXPECT_FALSE(defaults.boolForKey("off"));
    }
    FileUserDefaults again{dir / "d.plist"};
    EXPECT_TRUE(again.boolForKey("on"));
    EXPECT_FALSE(again.boolForKey("off"));
    // boolForKey gives false for an absent key too, so it cannot tell a stored false from a
    // missing one. Looking into the file shows that setting false stores an entry and does not
    // remove the key.
    EXPECT_EQ(parsePlistFile(dir / "d.plist").entries.at("off"), valueXml("<false/>"));
}

TEST(UserDefaultsWrite, FileIs0600AndNewFolders0700EvenWithAnOpenUmask) {
    ScratchDir dir;
    // With a umask of 0 no permission bits are masked off, so the modes checked below must come
    // from what the code itself asks for. The umask belongs to the whole process and is put back
    // before the checks; an early return in between would leave it open for the tests that follow.
    const mode_t previous = ::umask(0);
    {
        // Two levels of folders are missing, so the checks cover the one in the middle as well as
        // the one holding the file.
        FileUserDefaults defaults{dir / "a" / "b" / "d.plist"};
        defaults.setBool(true, "k");
        EXPECT_TRUE(defaults.synchronize());
    }
    ::umask(previous);
    EXPECT_EQ(fileMode(dir / "a"), 0700u);
    EXPECT_EQ(fileMode(dir / "a" / "b"), 0700u);
    EXPECT_EQ(fileMode(dir / "a" / "b" / "d.plist"), 0600u);
    EXPECT_EQ(fileMode(dir.path()), 0700u);  // an existing folder is left as it is
}

TEST(UserDefaultsWrite, ExistingLooseModeBecomes0600) {
    ScratchDir dir;
    writeFile(dir / "d.plist", dictWith("<key>x</key><true/>"));
    ::chmod((dir / "d.plist").c_str(), 0644);
    FileUserDefaults defaults{dir / "d.plist"};
    defaults.setBool(true, "k");
    // There is no synchronize() before this check, so setBool alone must already have tightened
    // the mode.
    EXPECT_EQ(fileMode(dir / "d.plist"), 0600u);
}

TEST(UserDefaultsWrite, LeavesNoTemporaryFilesBehind) {
    ScratchDir dir;
    FileUserDefaults defaults{dir / "d.plist"};
    // Several writes in a row, so that a file left behind by any one of them would show up in the
    // listing.
    for (int i = 0; i < 5; ++i) {
        defaults.setBool(true, "k" + std::to_string(i));
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // The order in which directory_iterator gives entries is unspecified, so the names are sorted
    // before they are compared.
    std::sort(names.begin(), names.end());
    // The lock file is expected to stay beside the defaults file. The list is exact, so any third
    // name fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"d.plist", "d.plist.lock"}));
}

struct CorruptCase {
    const char* name;
    // May hold NUL bytes. That is why "Garbage" gives its length: 3 control bytes and 7 letters
    // make 10, whereas a string built from the bare literal would end at the leading NUL and be
    // empty.
    std::string bytes;
};

// Corrupt covers more than bytes that do not parse: "ArrayTopLevel" is a well-formed property
// list, but its top is not a dictionary, so it has no entries to keep.
class CorruptFileTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptFileTest, WriteReplacesItAndKeepsItsBytesAside) {
    ScratchDir dir;
    writeFile(dir / "d.plist", GetParam().bytes);
    FileUserDefaults defaults{dir / "d.plist"};
    // Reading comes first and just gives false. The bytes compared at the end show that this read
    // did not disturb the file before the write set it aside.
    EXPECT_FALSE(defaults.boolForKey("k"));
    defaults.setBool(true, "k");
    EXPECT_TRUE(defaults.synchronize());

    ParsedPlist now = parsePlistFile(dir / "d.plist");
    ASSERT_TRUE(now.dictionary);
    // Just the new key: nothing from the damaged contents may be carried over, not even an entry
    // that could still be made out.
    EXPECT_EQ(now.entries.size(), 1u);
    EXPECT_EQ(FileUserDefaults{dir / "d.plist"}.boolForKey("k"), true);
    // The copy must match byte for byte, so the damaged contents can still be recovered after the
    // write.
    EXPECT_EQ(readFile(dir / "d.plist.corrupt"), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CorruptFileTest,
    ::testing::Values(
        CorruptCase{.name = "Truncated", .bytes = dictWith("<key>a</key><true/>").substr(0, 100)},
        CorruptCase{.name = "Garbage", .bytes = std::string("\0\x01\x02garbage", 10)},
        CorruptCase{.name = "BadBinary", .bytes = "bplist00\x01\x02\x03"},
        CorruptCase{.name = "ArrayTopLevel", .bytes = xmlPlist("<array><true/></array>")}),
    testing::CaseName());

TEST(UserDefaultsFile, KeyWithANulByteIsReadPastAndKeptByTheBinaryForm) {
    ScratchDir dir;
    writeFile(dir / "d.plist", binaryPlistWithNulInKey());
    // The entries are taken from the fixture's bytes and not through the defaults object, so the
    // comparison at the end does not depend on the code under test.
    const auto before = testing::exactEntriesOf(binaryPlistWithNulInKey());
    ASSERT_TRUE(before.has_value());
    FileUserDefaults defaults{dir / "d.plist"};
    EXPECT_TRUE(defaults.boolForKey("kept"));
    EXPECT_FALSE(defaults.boolForKey("b\u00e4d"));
    // XML cannot hold that key; the binary form holds it as it was.
    defaults.setBool(true, "k");
    EXPECT_TRUE(defaults.synchronize());
    const std::string bytes = readFile(dir / "d.plist");
    EXPECT_TRUE(testing::isBinaryPropertyList(bytes));
    auto after = testing::exactEntriesOf(bytes);
    ASSERT_TRUE(after.has_value());
    // erase returns how many entries it removed, so this line both checks that "k" was written and
    // takes it out for the comparison that follows.
    EXPECT_EQ(after->erase("k"), 1u);
    EXPECT_EQ(after, before);
    FileUserDefaults reader{dir / "d.plist"};
    EXPECT_TRUE(reader.boolForKey("k"));
    EXPECT_TRUE(reader.boolForKey("kept"));
}

// A binary file holding "kept" true and `value` under "v".
std::string binaryDictWith(plist_t value) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "kept", plist_new_bool(1));
    // The dictionary takes over `value`, and plist_free below frees it along with the dictionary.
    // The caller must not free it or use it again.
    plist_dict_set_item(dict, "v", value);
    std::string text = testing::binaryPlistOf(dict);
    plist_free(dict);
    return text;
}

// A binary file holding "kept" true and under "v" a date `seconds` after
// 2001-01-01.
std::string binaryDictWithDate(double seconds) {
    // plist_new_date takes its seconds as a 32-bit number, which cannot hold the 1e12 some cases
    // need. So a date of 100 is written first and then moved within the finished bytes. The two
    // 100s name the same date and have to stay equal.
    return testing::withDateMoved(binaryDictWith(plist_new_date(100, 0)), 100, seconds);
}

// The two forms a defaults file can be written in. XML is the usual one, and binary is used when
// XML could not hold some entry exactly.
enum class Form { xml, binary };

struct BinaryValueCase {
    const char* name;
    // A function, so the property list nodes are made when the test runs and not when the cases
    // are registered.
    std::function<std::string()> file;
    Form written;  // the form that holds every entry exactly
};

class BinaryValueTest : public ::testing::TestWithParam<BinaryValueCase> {};

TEST_P(BinaryValueTest, RewrittenWithEveryEntryExactlyAsItWas) {
    ScratchDir dir;
    // Called once, so the file on disk and the entries to compare with come from the same bytes.
    const std::string bytes = GetParam().file();
    const auto before = testing::exactEntriesOf(bytes);
    ASSERT_TRUE(before.has_value());
    writeFile(dir / "d.plist", bytes);
    FileUserDefaults defaults{dir / "d.plist"};
    EXPECT_TRUE(defaults.boolForKey("kept"));
    defaults.setBool(true, "k");
    EXPECT_TRUE(defaults.synchronize());

    const std::string now = readFile(dir / "d.plist");
    // Comparing the two truth values checks both directions: a case marked xml fails if the file
    // stays binary, and a case marked binary fails if the file becomes XML.
    EXPECT_EQ(testing::isBinaryPropertyList(now), GetParam().written == Form::binary);
    auto after = testing::exactEntriesOf(now);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->erase("k"), 1u);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(FileUserDefaults{dir / "d.plist"}.boolForKey("k"));
}

// Several cases sit on either side of one border. A date in whole seconds fits the XML form, and
// the same date with half a second more does not. Tabs and line feeds survive in XML, but an XML
// parser turns a carriage return and line feed into a line feed alone, and XML 1.0 forbids U+0001
// and U+FFFF outright. "RealNegativeZeroInXml" starts as XML, so there the write has to change
// over to binary.
INSTANTIATE_TEST_SUITE_P(
    Values, BinaryValueTest,
    ::testing::Values(
        BinaryValueCase{.name = "DateInWholeSeconds",
                        .file = [] { return binaryDictWith(plist_new_date(644'000'000, 0)); },
                        .written = Form::xml},
        BinaryValueCase{.name = "Real",
                        .file = [] { return binaryDictWith(plist_new_real(0.1)); },
                        .written = Form::xml},
        BinaryValueCase{
            .name = "NegativeInteger",
            .file = [] { return binaryDictWith(plist_new_uint(static_cast<std::uint64_t>(-5))); },
            .written = Form::xml},
        BinaryValueCase{.name = "Data",
                        .file = [] { return binaryDictWith(plist_new_data("\0\1\2", 3)); },
                        .written = Form::xml},
        BinaryValueCase{.name = "DateWithAFractionOfASecond",
                        .file = [] { return binaryDictWith(plist_new_date(644'000'000, 500'000)); },
                        .written = Form::binary},
        BinaryValueCase{.name = "DateFarInTheFuture",
                        .file = [] { return binaryDictWithDate(1e12); },
                        .written = Form::binary},
        BinaryValueCase{.name = "DateFarInThePast",
                        .file = [] { return binaryDictWithDate(-1e12); },
                        .written = Form::binary},
        BinaryValueCase{.name = "Uid",
                        .file = [] { return binaryDictWith(plist_new_uid(7)); },
                        .written = Form::binary},
        BinaryValueCase{.name = "UidInsideAnArray",
                        .file =
                            [] {
                                plist_t array = plist_new_array();
                                // The array takes over the new node, and the dictionary then takes
                                // over the array, so the one plist_free in binaryDictWith releases
                                // them all.
                                plist_array_append_item(array, plist_new_uid(7));
                                return binaryDictWith(array);
                            },
                        .written = Form::binary},
        BinaryValueCase{.name = "RealNegativeZero",
                        .file = [] { return binaryDictWith(plist_new_real(-0.0)); },
                        .written = Form::binary},
        BinaryValueCase{
            .name = "RealNegativeZeroInXml",
            .file = [] { return dictWith("<key>kept</key><true/><key>v</key><real>-0.0</real>"); },
            .written = Form::binary},
        BinaryValueCase{.name = "TextWithAControlCharacter",
                        .file = [] { return binaryDictWith(plist_new_string("a\x01z")); },
                        .written = Form::binary},
        BinaryValueCase{.name = "TextWithACarriageReturn",
                        .file = [] { return binaryDictWith(plist_new_string("line\r\nnext")); },
                        .written = Form::binary},
        BinaryValueCase{.name = "TextWithANonCharacter",
                        .file = [] { return binaryDictWith(plist_new_string("a\uffffz")); },
                        .written = Form::binary},
        BinaryValueCase{.name = "TextWithTabsAndLineFeeds",
                        .file = [] { return binaryDictWith(plist_new_string("a\tb\nc")); },
                        .written = Form::xml}),
    testing::CaseName());

// ---- files of any size

// An XML file holding `entries` and a data entry "bulk" that makes it at
// least `size` bytes long.
std::string fileOfSize(const std::string& entries, std::size_t size) {
    // Base64 comes in groups of four characters, so the length is rounded down to a multiple of 4
    // and one more group is added. A size of 10 gives 8 + 4 = 12, and a size of 12 gives 16: the
    // data alone is always longer than asked for and needs no padding.
    return dictWith(entries + "<key>bulk</key><data>" + std::string(size / 4 * 4 + 4, 'A') +
                    "</data>");
}

TEST(UserDefaultsLargeFile, AFlagInAFileOver16MiBReadsAsSetAndAWriteKeepsEveryEntry) {
    ScratchDir dir;
    // 17u << 20 is 17825792 bytes, one MiB more than the 16777216 bytes of 16 MiB.
    const std::string bytes =
        fileOfSize("<key>k</key><true/><key>name</key><string>kept</string>", 17u << 20);
    writeFile(dir / "d.plist", bytes);
    FileUserDefaults defaults{dir / "d.plist"};
    EXPECT_EQ(defaults.boolForKeyIfKnown("k"), true);
    // The file could be read, so a missing key is a known false and not std::nullopt.
    EXPECT_EQ(defaults.boolForKeyIfKnown("absent"), false);

    defaults.setBool(true, "added");
    EXPECT_TRUE(defaults.synchronize());
    auto after = testing::exactEntriesOf(readFile(dir / "d.plist"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->erase("added"), 1u);
    EXPECT_EQ(after, testing::exactEntriesOf(bytes));
    EXPECT_TRUE(FileUserDefaults{dir / "d.plist"}.boolForKey("added"));
}

TEST(UserDefaultsLargeFile, AFileBeyondTheLimitCannotBeReadAndIsNeverRewritten) {
    ScratchDir dir;
    const auto file = dir / "d.plist";
    // A valid dictionary at the start of the file. The truncate calls only add to or cut off the
    // tail, so these bytes are still there when the file is made small again at the end.
    writeFile(file, dictWith("<key>k</key><true/>"));
    // Sparse: it takes no room on the disk.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kMaxDefaultsFileSize + 1)), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    FileUserDefaults defaults{file};
    EXPECT_EQ(defaults.boolForKeyIfKnown("k"), std::nullopt);
    // The same unknown state as above, which boolForKey can only report as false.
    EXPECT_FALSE(defaults.boolForKey("k"));
    defaults.setBool(true, "other");
    // The value was accepted but could not be stored, and the result of synchronize() is how a
    // caller learns that.
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_EQ(defaults.boolForKeyIfKnown("other"), true);  // held by this object only
    // A fresh object has just the file to go by, so the key is unknown to it, not false.
    EXPECT_EQ(FileUserDefaults{file}.boolForKeyIfKnown("other"), std::nullopt);

    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Replacing the file by a rename would give it another inode, and writing in place would
    // change its size or its time. The nanoseconds are compared too, because a write within the
    // same second would leave tv_sec equal.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // Cut back within the limit, the same file is read again.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(dictWith("<key>k</key><true/>").size())),
              0);
    EXPECT_EQ(FileUserDefaults{file}.boolForKeyIfKnown("k"), true);
}

}  // namespace
}  // namespace quillfern::store_test
