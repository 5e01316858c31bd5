// The main bundle read from real Info.plist files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/plist/plist_bundle.h"
#include "platform/plist/store_fixtures.h"
#include "support/cases.h"

namespace quillfern::store_test {
namespace {

using testing::PrintTo;

using platform::Data;
using platform::Dictionary;
using platform::plist_impl::PlistBundle;

// One entry of every kind a property list can hold.
const char* const kInfoBody = R"(<dict>
  <key>CFBundleIdentifier</key><string>org.example.Sample</string>
  <key>CFBundleName</key><string>Sample Ünï</string>
  <key>CFBundleVersion</key><integer>37</integer>
  <key>CFBundleShortVersionString</key><string>2.1</string>
  <key>Negative</key><integer>-5</integer>
  <key>Huge</key><integer>18446744073709551615</integer>
  <key>Ratio</key><real>0.5</real>
  <key>Enabled</key><true/>
  <key>Blob</key><data>AAEC/w==</data>
  <key>When</key><date>2020-01-01T00:00:00Z</date>
  <key>List</key><array><string>a</string><integer>2</integer></array>
  <key>Nested</key><dict><key>Inner</key><false/></dict>
</dict>)";

enum class Format { xml, binary };
// The two places an executable can sit relative to its Info.plist: side by side in one folder for
// flat, or the executable in Contents/MacOS and the plist one level up in Contents for appFolder.
enum class Layout { flat, appFolder };

struct LayoutCase {
    const char* name;
    Format format;
    Layout layout;
};

// Both formats start from the same XML, so a binary case holds the same entries as its XML twin
// and one set of expectations serves both.
std::string encode(Format format, const std::string& xml) {
    return format == Format::xml ? xml : toBinaryPlist(xml);
}

// Lays out an app with `infoPlist` where the layout keeps it; returns the
// executable's path (the executable itself need not exist).
std::filesystem::path makeApp(const ScratchDir& dir, Layout layout,
                              const std::optional<std::string>& infoPlist) {
    // An unset `infoPlist` creates no file at all, while an empty string still creates an empty
    // Info.plist. The tests rely on that difference.
    if (layout == Layout::flat) {
        auto exe = dir / "App";
        if (infoPlist) {
            writeFile(dir / "Info.plist", *infoPlist);
        }
        return exe;
    }
    auto contents = dir / "App.app" / "Contents";
    // Makes App.app, Contents and MacOS in one call, so both files written below have a folder to
    // go into.
    std::filesystem::create_directories(contents / "MacOS");
    if (infoPlist) {
        writeFile(contents / "Info.plist", *infoPlist);
    }
    // An Info.plist beside the executable is not the bundle's in this layout.
    writeFile(contents / "MacOS" / "Info.plist",
              xmlPlist("<dict><key>CFBundleIdentifier</key><string>decoy</string></dict>"));
    return contents / "MacOS" / "App";
}

// Looks up a key and returns a pointer into the dictionary, valid only as long as the entry is.
// The pointer form of any_cast yields null on a type mismatch instead of throwing, so null means
// either no such key or a value of another type. The type must match exactly: a stored int64_t
// asked for as uint64_t gives null.
template <typename T>
const T* entry(const Dictionary& dictionary, const std::string& key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : std::any_cast<T>(&it->second);
}

class BundleLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BundleLayoutTest, ReadsIdentifierAndKeepsEveryKind) {
    ScratchDir dir;
    auto exe = makeApp(dir, GetParam().layout, encode(GetParam().format, xmlPlist(kInfoBody)));
    // The bundle is given only the executable's path and must find the plist from there. In the
    // app folder layout, taking the file beside the executable would make the identifier "decoy".
    auto bundle = PlistBundle::forExecutable(exe);

    EXPECT_EQ(bundle->bundleIdentifier(), "org.example.Sample");
    auto info = bundle->infoDictionary();
    ASSERT_NE(info, nullptr);
    // Counts the top-level entries of kInfoBody only; "Inner" belongs to the nested dictionary. A
    // kind dropped while reading would lower the number.
    EXPECT_EQ(info->size(), 12u);

    const Dictionary& d = *info;
    // Each pointer is asserted before it is dereferenced, because a fatal assertion ends the test
    // where a null dereference would crash the whole run.
    ASSERT_NE(entry<std::string>(d, "CFBundleName"), nullptr);
    EXPECT_EQ(*entry<std::string>(d, "CFBundleName"), "Sample Ünï");
    // A number stays a number: it is not a text.
    EXPECT_EQ(entry<std::string>(d, "CFBundleVersion"), nullptr);
    ASSERT_NE(entry<std::int64_t>(d, "CFBundleVersion"), nullptr);
    EXPECT_EQ(*entry<std::int64_t>(d, "CFBundleVersion"), 37);
    ASSERT_NE(entry<std::int64_t>(d, "Negative"), nullptr);
    EXPECT_EQ(*entry<std::int64_t>(d, "Negative"), -5);
    // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer, so this value is
    // held as uint64_t, while 37 and -5 are held as int64_t.
    ASSERT_NE(entry<std::uint64_t>(d, "Huge"), nullptr);
    EXPECT_EQ(*entry<std::uint64_t>(d, "Huge"), UINT64_MAX);
    ASSERT_NE(entry<double>(d, "Ratio"), nullptr);
    // Exact comparison is fine here because 0.5 has an exact binary representation.
    EXPECT_EQ(*entry<double>(d, "Ratio"), 0.5);
    ASSERT_NE(entry<bool>(d, "Enabled"), nullptr);
    EXPECT_TRUE(*entry<bool>(d, "Enabled"));
    ASSERT_NE(entry<Data>(d, "Blob"), nullptr);
    // In base64, "AAEC" decodes to 00 01 02 and "/w==" to the single byte FF.
    EXPECT_EQ(*entry<Data>(d, "Blob"), (Data{0x00, 0x01, 0x02, 0xFF}));
    using TimePoint = std::chrono::system_clock::time_point;
    ASSERT_NE(entry<TimePoint>(d, "When"), nullptr);
    // 2020-01-01 is 18262 days after the Unix epoch, and 18262 * 86400 = 1577836800. Casting to
    // whole seconds keeps the check independent of the clock's own tick length.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  entry<TimePoint>(d, "When")->time_since_epoch())
                  .count(),
              1577836800);

    // Array elements are wrapped in std::any too, so each needs its own cast. The value form used
    // below throws on a wrong type, which the test framework reports as a failure.
    auto* list = entry<std::vector<std::any>>(d, "List");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>((*list)[0]), "a");
    EXPECT_EQ(std::any_cast<std::int64_t>((*list)[1]), 2);
    auto* nested = entry<Dictionary>(d, "Nested");
    ASSERT_NE(nested, nullptr);
    ASSERT_EQ(nested->count("Inner"), 1u);
    EXPECT_FALSE(std::any_cast<bool>(nested->at("Inner")));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BundleLayoutTest,
    ::testing::Values(
        LayoutCase{.name = "XmlFlat", .format = Format::xml, .layout = Layout::flat},
        LayoutCase{.name = "BinaryFlat", .format = Format::binary, .layout = Layout::flat},
        LayoutCase{.name = "XmlAppFolder", .format = Format::xml, .layout = Layout::appFolder},
        LayoutCase{
            .name = "BinaryAppFolder", .format = Format::binary, .layout = Layout::appFolder}),
    testing::CaseName());

// Files that give no identifier; some still give a dictionary.
struct InfoCase {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no Info.plist at all
    // Kept apart from the identifier because a file can parse into a dictionary and still have no
    // usable identifier, for example when CFBundleIdentifier is a number.
    bool hasDictionary;
    // Unset and empty are different results: an empty string element is expected to come back as
    // an empty identifier, not as none.
    std::optional<std::string> identifier;
};

std::vector<InfoCase> infoCases() {
    const std::string xmlDict =
        xmlPlist("<dict><key>CFBundleIdentifier</key><string>org.example.A</string></dict>");
    // The same bytes are used whole in BinaryDict and cut short in TruncatedBinary, so a failure
    // to read the latter comes from the cut alone. A binary property list ends in a 32-byte
    // trailer, and dropping 12 bytes damages it.
    const std::string binary = toBinaryPlist(xmlDict);
    return {
        {.name = "Missing",
         .bytes = std::nullopt,
         .hasDictionary = false,
         .identifier = std::nullopt},
        {.name = "Empty", .bytes = "", .hasDictionary = false, .identifier = std::nullopt},
        {.name = "MalformedXml",
         .bytes = xmlDict.substr(0, xmlDict.size() / 2),
         .hasDictionary = false,
         .identifier = std::nullopt},
        {.name = "TruncatedBinary",
         .bytes = binary.substr(0, binary.size() - 12),
         .hasDictionary = false,
         .identifier = std::nullopt},
        {.name = "Garbage",
         .bytes = "\x01\x02 this is not a property list",
         .hasDictionary = false,
         .identifier = std::nullopt},
        {.name = "ArrayTopLevel",
         .bytes = xmlPlist("<array><string>org.example.A</string></array>"),
         .hasDictionary = false,
         .identifier = std::nullopt},
        {.name = "StringTopLevel",
         .bytes = xmlPlist("<string>org.example.A</string>"),
         .hasDictionary = false,
         .identifier = std::nullopt},
        {.name = "IdentifierNumber",
         .bytes = xmlPlist("<dict><key>CFBundleIdentifier</key><integer>7</integer></dict>"),
         .hasDictionary = true,
         .identifier = std::nullopt},
        {.name = "IdentifierArray",
         .bytes = xmlPlist(
             "<dict><key>CFBundleIdentifier</key><array><string>a</string></array></dict>"),
         .hasDictionary = true,
         .identifier = std::nullopt},
        {.name = "IdentifierNotUtf8",
         .bytes =
             xmlPlist("<dict><key>CFBundleIdentifier</key><string>org.\xff\xfe</string></dict>"),
         .hasDictionary = true,
         .identifier = std::nullopt},
        {.name = "IdentifierMissing",
         .bytes = xmlPlist("<dict><key>CFBundleName</key><string>A</string></dict>"),
         .hasDictionary = true,
         .identifier = std::nullopt},
        {.name = "IdentifierEmpty",
         .bytes = xmlPlist("<dict><key>CFBundleIdentifier</key><string></string></dict>"),
         .hasDictionary = true,
         .identifier = std::string()},
        {.name = "BinaryDict",
         .bytes = binary,
         .hasDictionary = true,
         .identifier = std::string("org.example.A")},
    };
}

class BundleInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(BundleInfoTest, IdentifierAndDictionary) {
    ScratchDir dir;
    auto bundle = PlistBundle::forExecutable(makeApp(dir, Layout::flat, GetParam().bytes));
    // Compares optionals, so an unset identifier does not match an empty one.
    EXPECT_EQ(bundle->bundleIdentifier(), GetParam().identifier);
    EXPECT_EQ(bundle->infoDictionary() != nullptr, GetParam().hasDictionary);
}

INSTANTIATE_TEST_SUITE_P(Files, BundleInfoTest, ::testing::ValuesIn(infoCases()),
                         testing::CaseName());

// One bad text must cost only its own entry. "bad\xc3" ends in a lead byte with no continuation
// byte after it, and \xc0\xaf is a two-byte spelling of "/" (0x2F), which UTF-8 forbids as
// overlong. "Good" has to survive beside them.
TEST(BundleInfoText, TextsThatAreNotUtf8AreLeftOut) {
    ScratchDir dir;
    auto bundle = PlistBundle::forExecutable(
        makeApp(dir, Layout::flat,
                xmlPlist("<dict><key>CFBundleName</key><string>bad\xc3</string>"
                         "<key>Overlong</key><string>\xc0\xaf</string>"
                         "<key>Good</key><string>ok</string></dict>")));
    auto info = bundle->infoDictionary();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->count("CFBundleName"), 0u);
    EXPECT_EQ(info->count("Overlong"), 0u);
    ASSERT_NE(platform::textValue(*info, "Good"), nullptr);
    EXPECT_EQ(*platform::textValue(*info, "Good"), "ok");
}

TEST(BundleInfoText, KeysWithANulByteAreLeftOut) {
    ScratchDir dir;
    auto bundle = PlistBundle::forExecutable(makeApp(dir, Layout::flat, binaryPlistWithNulInKey()));
    auto info = bundle->infoDictionary();
    ASSERT_NE(info, nullptr);
    // Two entries leave room for "kept" and the one the identifier is read from, so the entry with
    // the NUL in its key is gone without taking its neighbours along.
    EXPECT_EQ(info->size(), 2u);
    EXPECT_EQ(info->count("kept"), 1u);
    EXPECT_EQ(bundle->bundleIdentifier(), "org.example.nul");
}

TEST(BundleInfoFile, InfoPlistThatIsAFolderGivesNothing) {
    ScratchDir dir;
    // A folder passes a plain existence check, and on Linux it can even be opened for reading;
    // only the read itself fails.
    std::filesystem::create_directory(dir / "Info.plist");
    auto bundle = PlistBundle::forExecutable(dir / "App");
    EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
    EXPECT_EQ(bundle->infoDictionary(), nullptr);
}

TEST(BundleInfoFile, ParsedOnceAndKeptForTheBundlesLifetime) {
    ScratchDir dir;
    auto exe = makeApp(
        dir, Layout::flat,
        xmlPlist("<dict><key>CFBundleIdentifier</key><string>org.example.One</string></dict>"));
    auto bundle = PlistBundle::forExecutable(exe);

    // Sized before any thread starts: the threads hold references to the elements, which a later
    // growth of the vector would invalidate.
    std::vector<std::optional<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        // `slot` refers to the vector's element, not to the loop variable, so each thread writes
        // to a place of its own. Nothing has queried the bundle yet, so the eight threads may race
        // for the first parse.
        threads.emplace_back([&bundle, &slot] {
            slot = bundle->bundleIdentifier();
            (void)bundle->infoDictionary();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& identifier : seen) {
        EXPECT_EQ(identifier, "org.example.One");
    }

    // The old object must go on answering with the first identifier. The fresh object made at the
    // end reads the second, which proves that the file really changed.
    replaceAtomically(
        dir / "Info.plist",
        xmlPlist("<dict><key>CFBundleIdentifier</key><string>org.example.Two</string></dict>"));
    EXPECT_EQ(bundle->bundleIdentifier(), "org.example.One");
    EXPECT_EQ(PlistBundle::forExecutable(exe)->bundleIdentifier(), "org.example.Two");
}

}  // namespace
}  // namespace quillfern::store_test
