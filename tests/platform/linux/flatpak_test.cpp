// The main bundle of a Flatpak app, from a fake sandbox root: the
// flatpak-info key file, AppStream metainfo (also hostile), and which bundle
// wins when several could be the app's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "download_check/download_report.h"
#include "platform/linux/flatpak_bundle.h"
#include "platform/linux/main_bundle.h"
#include "platform/plist/file_user_defaults.h"
#include "seams/services_override.h"
#include "support/cases.h"
#include "support/process.h"

namespace quillfern {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;
using platform::linux_impl::AppStreamFacts;
using platform::linux_impl::FlatpakPaths;
using platform::linux_impl::parseAppStream;

// Creates the missing parent folders first, because an output stream does not make them. Binary
// mode puts the bytes on disk unchanged, and the unnamed stream is closed at the end of its
// statement, so the content is complete before the code under test opens the file. An existing
// file is replaced.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Only the name in [Application] may become the identifier; the runtime, instance and bus policy
// lines are there for the parser to pass over. The name must stay the same as the file name stem
// in metainfoFile(), or the sandbox tests no longer find their metainfo. The final line feed
// matters too: the oversized case appends a "#" that has to begin its own line.
const char* const kFlatpakInfo =
    "[Application]\n"
    "name=org.example.Painter\n"
    "runtime=runtime/org.freedesktop.Platform/x86_64/23.08\n"
    "\n"
    "[Instance]\n"
    "instance-id=1234\n"
    "\n"
    "[Session Bus Policy]\n"
    "org.freedesktop.Notifications=talk\n";

// Puts the inner markup below a component root without escaping or checking it, so a case can pass
// in broken XML: "<name>Painter</nam>" makes the whole document malformed. Cases that need another
// root, a DOCTYPE or a cut-off end write their XML out in full instead.
std::string metainfo(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<component type=\"desktop-application\">\n"
           "  <id>org.example.Painter</id>\n" +
           inner + "</component>\n";
}

// ---------------------------------------------------------------------------

struct IdCase {
    const char* name;
    // Held as std::string because one case builds its text at run time, with 250 repeated letters.
    std::string info;
    // Nothing here means that the text must give no identifier at all, which is different from
    // giving an empty one.
    std::optional<std::string> id;
};

class FlatpakAppIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(FlatpakAppIdTest, ReadsTheApplicationName) {
    // Compares optionals, so a refused name that came back as an empty string would fail the test.
    EXPECT_EQ(platform::linux_impl::flatpakAppId(GetParam().info), GetParam().id);
}

// Blanks around key and value are dropped: "  name = org.a.B-c_d " gives "org.a.B-c_d", hyphen and
// underscore included. Three elements pass, while the two of "org.Painter" do not. The overlong
// name has 12 + 250 = 262 characters and is otherwise well formed, so its length alone rules it
// out. A slash, a blank, an empty element or an element starting with a digit also voids the name;
// it is never repaired or shortened.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlatpakAppIdTest,
    ::testing::Values(
        IdCase{.name = "Sandbox", .info = kFlatpakInfo, .id = "org.example.Painter"},
        IdCase{.name = "CommentsAndBlanks",
               .info = "# made by flatpak\n[Application]\n  name = org.a.B-c_d \n",
               .id = "org.a.B-c_d"},
        IdCase{.name = "RuntimeOnly",
               .info = "[Runtime]\nname=org.freedesktop.Platform\n",
               .id = std::nullopt},
        IdCase{.name = "NameInAnotherGroup",
               .info = "[Instance]\nname=org.example.Painter\n",
               .id = std::nullopt},
        IdCase{.name = "NoName", .info = "[Application]\nruntime=x\n", .id = std::nullopt},
        IdCase{
            .name = "TwoElements", .info = "[Application]\nname=org.Painter\n", .id = std::nullopt},
        IdCase{.name = "PathTraversal",
               .info = "[Application]\nname=../../etc/passwd\n",
               .id = std::nullopt},
        IdCase{
            .name = "Slash", .info = "[Application]\nname=org.example/x.y\n", .id = std::nullopt},
        IdCase{.name = "EmptyElement",
               .info = "[Application]\nname=org..example\n",
               .id = std::nullopt},
        IdCase{.name = "LeadingDigit",
               .info = "[Application]\nname=org.9example.App\n",
               .id = std::nullopt},
        IdCase{.name = "Blank",
               .info = "[Application]\nname=org.example.My App\n",
               .id = std::nullopt},
        IdCase{.name = "TooLong",
               .info = "[Application]\nname=org.example." + std::string(250, 'a') + "\n",
               .id = std::nullopt},
        IdCase{.name = "NotAKeyFile", .info = "just some text\n", .id = std::nullopt},
        IdCase{.name = "UnclosedGroup",
               .info = "[Application\nname=org.example.Painter\n",
               .id = std::nullopt},
        IdCase{.name = "Empty", .info = "", .id = std::nullopt}),
    testing::CaseName());

// ---------------------------------------------------------------------------

struct AppStreamCase {
    const char* name;
    std::string xml;
    // The trimmed text of a name directly below the root and without xml:lang. "  Painter &amp;
    // Co\xC3\xA9 \n" becomes "Painter & Co\xC3\xA9": XML's predefined entities are resolved and
    // the UTF-8 bytes are kept. Nothing is expected when the name is blank or exists only in
    // translation, so a German name never stands in for a missing untranslated one.
    std::optional<std::string> appName;
    // The version of the newest release that has one. A timestamp outranks the date of the same
    // release: 3.0 is dated 2030 but stamped 1600000000, so it loses to 2.0, stamped 1700000000.
    // If no release has a usable date, the first in the file wins, which is why "x" dated "soon"
    // beats "y" stamped "12ab". A blank version counts as none, however recent its date.
    std::optional<std::string> version;
};

class AppStreamTest : public ::testing::TestWithParam<AppStreamCase> {};

// Parses each document once and compares name and version separately, since one can be present
// without the other: a component with a name and no releases is still a valid result.
TEST_P(AppStreamTest, GivesTheUntranslatedNameAndTheNewestVersion) {
    // Nothing reaches standard error, not even through libxml2's own handlers.
    ::testing::internal::CaptureStderr();
    // The only call made while standard error is captured, so whatever turns up there comes from
    // the parse.
    AppStreamFacts facts = parseAppStream(GetParam().xml);
    // Ends the capture as well as reading it, so it has to follow the parse directly and run
    // exactly once per capture.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(facts.name, GetParam().appName);
    EXPECT_EQ(facts.version, GetParam().version);
}

// Nine entities, each after the first made of ten references to the one before. "a" is 10
// characters, "b" is 100, and so on up to "i" with 10^9, from a text of a few hundred bytes. The
// string stops after the DOCTYPE, so each case appends its own root element and chooses where
// "&i;" appears.
const std::string kLaughs =
    "<!DOCTYPE component [\n"
    " <!ENTITY a \"aaaaaaaaaa\">\n"
    " <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
    " <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
    " <!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n"
    " <!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
    " <!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n"
    " <!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n"
    " <!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">\n"
    " <!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">\n"
    "]>\n";

// Builds balanced tags behind a valid name, so a missing name in the result means that the
// document was refused and not that the name was absent. Each level costs 7 bytes; the depth of
// 100000 used below gives 700,000 bytes of tags.
std::string deeplyNested(int depth) {
    // Two strings, because every opening tag has to come before the first closing one. As all the
    // elements have the same name, the closing tags need no reversing.
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += "<x>";
        close += "</x>";
    }
    return metainfo("<name>Painter</name>" + open + close);
}

// Trouble in one place voids the whole result: with "&i;" in the name, the plain version "1.0" is
// lost as well, and a mismatched end tag loses the name before it. A declared entity gives nothing
// even when it is short, as "&n;" shows. Merely pointing to an external DTD does no harm, so that
// case keeps its name, but a version defaulted by an internal DTD is not taken. The root must be
// component or application, without a namespace.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppStreamTest,
    ::testing::Values(
        AppStreamCase{
            .name = "NameAndReleases",
            .xml = metainfo("<name>Painter</name>\n<releases>\n"
                            "<release version=\"2.1\" date=\"2024-03-01\"/>\n"
                            "<release version=\"2.0\" date=\"2023-11-20\"/>\n</releases>\n"),
            .appName = "Painter",
            .version = "2.1"},
        // Translations may come first; the untranslated name is the one.
        AppStreamCase{.name = "TranslatedNamesFirst",
                      .xml = metainfo("<name xml:lang=\"de\">Maler</name>\n"
                                      "<name xml:lang=\"fr\">Peintre</name>\n"
                                      "<name>  Painter &amp; Co\xC3\xA9 \n</name>\n"),
                      .appName = "Painter & Co\xC3\xA9",
                      .version = std::nullopt},
        AppStreamCase{.name = "OnlyTranslatedName",
                      .xml = metainfo("<name xml:lang=\"de\">Maler</name>\n"),
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "EmptyName",
                      .xml = metainfo("<name>  </name>\n"),
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "CdataName",
                      .xml = metainfo("<name><![CDATA[A <b> C]]></name>\n"),
                      .appName = "A <b> C",
                      .version = std::nullopt},
        // A name below another element is not the component's.
        AppStreamCase{.name = "NestedName",
                      .xml = metainfo("<developer><name>Example Inc.</name></developer>\n"),
                      .appName = std::nullopt,
                      .version = std::nullopt},
        // Dates decide over the order in the file.
        AppStreamCase{.name = "OldestFirstByDate",
                      .xml = metainfo("<releases><release version=\"1.0\" date=\"2020-01-01\"/>"
                                      "<release version=\"1.2\" date=\"2022-06-30\"/>"
                                      "<release version=\"1.1\" date=\"2021-05-05\"/></releases>"),
                      .appName = std::nullopt,
                      .version = "1.2"},
        AppStreamCase{
            .name = "TimestampOverDate",
            .xml = metainfo("<releases><release version=\"3.0\" date=\"2030-01-01\""
                            " timestamp=\"1600000000\"/>"
                            "<release version=\"2.0\" timestamp=\"1700000000\"/></releases>"),
            .appName = std::nullopt,
            .version = "2.0"},
        AppStreamCase{
            .name = "DateWithTime",
            .xml = metainfo("<releases><release version=\"a\" date=\"2024-01-01T08:00:00Z\"/>"
                            "<release version=\"b\" date=\"2024-01-01T09:30:00Z\"/>"
                            "</releases>"),
            .appName = std::nullopt,
            .version = "b"},
        AppStreamCase{
            .name = "UndatedTakesFirst",
            .xml = metainfo("<releases><release version=\"5.1\"/><release version=\"5.0\"/>"
                            "</releases>"),
            .appName = std::nullopt,
            .version = "5.1"},
        // An undated release does not beat a dated one, wherever it stands.
        AppStreamCase{.name = "UndatedAmongDated",
                      .xml = metainfo("<releases><release version=\"9.9\"/>"
                                      "<release version=\"4.0\" date=\"2024-01-01\"/></releases>"),
                      .appName = std::nullopt,
                      .version = "4.0"},
        AppStreamCase{.name = "BadDatesCountAsUndated",
                      .xml = metainfo("<releases><release version=\"x\" date=\"soon\"/>"
                                      "<release version=\"y\" timestamp=\"12ab\"/></releases>"),
                      .appName = std::nullopt,
                      .version = "x"},
        AppStreamCase{.name = "ReleaseWithoutVersionIsPassedOver",
                      .xml = metainfo("<releases><release date=\"2025-01-01\"/>"
                                      "<release version=\" \" date=\"2025-02-01\"/>"
                                      "<release version=\"1.4\" date=\"2019-01-01\"/></releases>"),
                      .appName = std::nullopt,
                      .version = "1.4"},
        AppStreamCase{.name = "NoReleases",
                      .xml = metainfo("<name>Painter</name>"),
                      .appName = "Painter",
                      .version = std::nullopt},
        AppStreamCase{.name = "OlderApplicationRoot",
                      .xml = "<application><name>Old</name><releases><release version=\"0.9\"/>"
                             "</releases></application>",
                      .appName = "Old",
                      .version = "0.9"},
        AppStreamCase{.name = "OtherRoot",
                      .xml = "<metadata><name>Painter</name></metadata>",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "NamespacedRoot",
                      .xml = "<component xmlns=\"urn:x\"><name>Painter</name></component>",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "Malformed",
                      .xml = metainfo("<name>Painter</nam>"),
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "Truncated",
                      .xml = "<?xml version=\"1.0\"?><component><name>Pain",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "NotXml",
                      .xml = "\x89PNG\r\n\x1a\n",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "Empty", .xml = "", .appName = std::nullopt, .version = std::nullopt},
        // Hostile files: entities are neither expanded nor loaded.
        AppStreamCase{.name = "BillionLaughsInName",
                      .xml = kLaughs +
                             "<component><name>&i;</name>"
                             "<releases><release version=\"1.0\"/></releases></component>",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "BillionLaughsInVersion",
                      .xml = kLaughs +
                             "<component><name>Painter</name>"
                             "<releases><release version=\"&i;\"/></releases></component>",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "InternalEntityInName",
                      .xml = "<!DOCTYPE component [<!ENTITY n \"Injected\">]>"
                             "<component><name>&n;</name></component>",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "ExternalEntity",
                      .xml = "<!DOCTYPE component [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                             "<component><name>&x;</name><releases><release version=\"&x;\"/>"
                             "</releases></component>",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "ExternalDtd",
                      .xml = "<!DOCTYPE component SYSTEM \"http://127.0.0.1:9/none.dtd\">"
                             "<component><name>Painter</name></component>",
                      .appName = "Painter",
                      .version = std::nullopt},
        AppStreamCase{.name = "DefaultAttributeFromDtd",
                      .xml = "<!DOCTYPE component [<!ATTLIST release version CDATA \"6.6\">]>"
                             "<component><releases><release/></releases></component>",
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{.name = "DeepNesting",
                      .xml = deeplyNested(100000),
                      .appName = std::nullopt,
                      .version = std::nullopt},
        AppStreamCase{
            .name = "OverTheSizeCap",
            .xml = metainfo("<name>Painter</name><!--" +
                            std::string(platform::linux_impl::kMaxMetainfoSize, '-') + "-->"),
            .appName = std::nullopt,
            .version = std::nullopt}),
    testing::CaseName());

// ---------------------------------------------------------------------------

// A fake sandbox: its flatpak-info, its metainfo folder, and an executable
// folder that may hold an Info.plist.
class SandboxTest : public ::testing::Test {
  protected:
    // Only fills in paths below the temporary folder and creates nothing there. A test that writes
    // no flatpak-info therefore runs as if outside a sandbox, and each test adds just the files it
    // is about.
    SandboxTest() : root(temp.path()) {
        paths.flatpakInfo = (root / ".flatpak-info").string();
        paths.metainfoFolder = (root / "app" / "share" / "metainfo").string();
    }

    // The suffix carries its own leading dot: ".metainfo.xml" gives
    // root/app/share/metainfo/org.example.Painter.metainfo.xml. The stem is the identifier from
    // kFlatpakInfo, which is how the lookup gets from the key file to the metainfo.
    fs::path metainfoFile(const std::string& suffix) const {
        return fs::path(paths.metainfoFolder) / ("org.example.Painter" + suffix);
    }

    // Runs the lookup again on each call, so a test must write all its files before calling this.
    // The executable is only named, never created; what counts is its folder, root/bin, where an
    // Info.plist may lie.
    std::shared_ptr<platform::Bundle> mainBundle() const {
        return platform::linux_impl::findMainBundle({root / "bin" / "painter", paths});
    }

    // Must stay declared before root: members are initialised in declaration order, and root is
    // set from temp.path().
    testing::TempDir temp;
    fs::path root;
    // Takes the place of the real sandbox locations, so the result does not depend on whether the
    // tests themselves run inside a Flatpak.
    FlatpakPaths paths;
};

// Good metainfo with both facts. Tests that expect no name or version in spite of it show that
// something other than its content was the reason.
const std::string kPainterMetainfo = metainfo(
    "<name>Painter</name><releases><release version=\"2.1\" date=\"2024-03-01\"/></releases>");

// Follows the identifier, name and version all the way: from files to bundle, from the bundle
// through the overridden services into the download report, and from the identifier to the
// defaults domain.
TEST_F(SandboxTest, TheReportAndTheDefaultsComeFromTheFlatpakApp) {
    writeFile(paths.flatpakInfo, kFlatpakInfo);
    writeFile(metainfoFile(".metainfo.xml"), kPainterMetainfo);
    std::shared_ptr<platform::Bundle> bundle = mainBundle();
    // An assertion and not an expectation, because the lines below dereference the bundle.
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundleIdentifier(), "org.example.Painter");

    platform::Services services;
    // Captures the shared pointer by value, so the callback keeps the bundle alive for as long as
    // the services hold it.
    services.mainBundle = [bundle] { return bundle; };
    // Has to be in place before the report is made: getDownloadReport() takes no bundle, so the
    // override is its only way to this one. It is a named object because a temporary would be gone
    // at the end of the statement.
    platform::ScopedServicesOverride installed(services);
    download_check::DownloadReport report = download_check::getDownloadReport();
    // Strict on purpose: at() throws for a missing key and any_cast for a value that is not a
    // std::string, so either fails the test instead of giving an empty text.
    auto entry = [&](const char* key) { return std::any_cast<std::string>(report.at(key)); };
    EXPECT_EQ(entry(download_check::kBundleIdKey), "org.example.Painter");
    EXPECT_EQ(entry(download_check::kAppNameKey), "Painter");
    // No build number: the version text ends in its ".".
    EXPECT_EQ(entry(download_check::kBuildVersionKey), "Version: 2.1.");
    // Both candidates are passed, the identifier and the executable's name; the identifier has to
    // win.
    EXPECT_EQ(platform::plist_impl::defaultsDomain(bundle->bundleIdentifier(), "painter"),
              "org.example.Painter");
}

struct SandboxCase {
    const char* name;
    std::optional<std::string> metainfoXml;  // <id>.metainfo.xml
    std::optional<std::string> appdataXml;   // <id>.appdata.xml
    // Puts a folder where the metainfo file belongs. Use it only with metainfoXml left empty,
    // since a folder cannot be created over a file of the same name.
    bool metainfoIsFolder;
    // Nothing means that the key must be missing from the dictionary, not present with an empty
    // text. The same holds for the version.
    std::optional<std::string> appName;
    std::optional<std::string> version;
};

// Takes WithParamInterface instead of TestWithParam, because SandboxTest already derives from
// testing::Test and TestWithParam would bring in a second copy of that base.
class SandboxFilesTest : public SandboxTest, public ::testing::WithParamInterface<SandboxCase> {};

// The flatpak-info is valid in each run and only the metainfo varies. Bad metainfo may cost the
// name and the version, but never the bundle, its identifier or the dictionary itself.
TEST_P(SandboxFilesTest, TheIdentifierStandsWhateverTheMetainfoIs) {
    const SandboxCase& c = GetParam();
    writeFile(paths.flatpakInfo, kFlatpakInfo);
    if (c.metainfoXml) {
        writeFile(metainfoFile(".metainfo.xml"), *c.metainfoXml);
    }
    if (c.metainfoIsFolder) {
        fs::create_directories(metainfoFile(".metainfo.xml"));
    }
    if (c.appdataXml) {
        writeFile(metainfoFile(".appdata.xml"), *c.appdataXml);
    }
    std::shared_ptr<platform::Bundle> bundle = mainBundle();
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundleIdentifier(), "org.example.Painter");
    auto info = bundle->infoDictionary();
    // Must stop the test on failure, because the lambda below dereferences the dictionary.
    ASSERT_NE(info, nullptr);
    // Turns the pointer from textValue() into an optional, so a missing key compares equal to an
    // expected nothing and a failure prints the text instead of an address.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const std::string* value = platform::textValue(*info, key);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    EXPECT_EQ(text("CFBundleIdentifier"), "org.example.Painter");
    EXPECT_EQ(text("CFBundleName"), c.appName);
    EXPECT_EQ(text("CFBundleShortVersionString"), c.version);
    // Metainfo gives a version but no build number, so the key has to be absent and not empty. The
    // report test shows the effect, with nothing after the last dot of "Version: 2.1.".
    EXPECT_EQ(info->count("CFBundleVersion"), 0u);
}

// Differs from kPainterMetainfo in both name and version, so each expected value tells which of
// the two files was read. Its only release is undated and still counts.
const std::string kOlderMetainfo =
    metainfo("<name>Old Painter</name><releases><release version=\"0.9\"/></releases>");

// With both files present the result is "Painter" 2.1, not "Old Painter" 0.9. The older file is
// read only if nothing at all stands at the newer name; even a folder there blocks it. The huge
// case is valid metainfo followed by kMaxMetainfoSize + 1 blanks. XML allows blanks after the root
// element, so only the size can be the reason for the missing facts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxFilesTest,
    ::testing::Values(
        SandboxCase{.name = "Metainfo",
                    .metainfoXml = kPainterMetainfo,
                    .appdataXml = std::nullopt,
                    .metainfoIsFolder = false,
                    .appName = "Painter",
                    .version = "2.1"},
        SandboxCase{.name = "MetainfoBeforeAppdata",
                    .metainfoXml = kPainterMetainfo,
                    .appdataXml = kOlderMetainfo,
                    .metainfoIsFolder = false,
                    .appName = "Painter",
                    .version = "2.1"},
        SandboxCase{.name = "AppdataAlone",
                    .metainfoXml = std::nullopt,
                    .appdataXml = kOlderMetainfo,
                    .metainfoIsFolder = false,
                    .appName = "Old Painter",
                    .version = "0.9"},
        SandboxCase{.name = "NoMetainfo",
                    .metainfoXml = std::nullopt,
                    .appdataXml = std::nullopt,
                    .metainfoIsFolder = false,
                    .appName = std::nullopt,
                    .version = std::nullopt},
        // A metainfo file that is there but unusable is not replaced by the
        // older name's file.
        SandboxCase{.name = "MalformedMetainfo",
                    .metainfoXml = std::string("<component><name>"),
                    .appdataXml = kOlderMetainfo,
                    .metainfoIsFolder = false,
                    .appName = std::nullopt,
                    .version = std::nullopt},
        SandboxCase{.name = "MetainfoIsAFolder",
                    .metainfoXml = std::nullopt,
                    .appdataXml = kOlderMetainfo,
                    .metainfoIsFolder = true,
                    .appName = std::nullopt,
                    .version = std::nullopt},
        SandboxCase{.name = "HugeMetainfo",
                    .metainfoXml = kPainterMetainfo +
                                   std::string(platform::linux_impl::kMaxMetainfoSize + 1, ' '),
                    .appdataXml = std::nullopt,
                    .metainfoIsFolder = false,
                    .appName = std::nullopt,
                    .version = std::nullopt}),
    testing::CaseName());

// Both sources are complete and give different identifiers, so the result shows precedence and not
// a fallback.
TEST_F(SandboxTest, AnInfoPlistBesideTheExecutableWinsOverTheSandbox) {
    writeFile(paths.flatpakInfo, kFlatpakInfo);
    writeFile(metainfoFile(".metainfo.xml"), kPainterMetainfo);
    writeFile(root / "bin" / "Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>org.example.Native</string>"
              "</dict></plist>");
    EXPECT_EQ(mainBundle()->bundleIdentifier(), "org.example.Native");
}

// The property list breaks off inside a key. It then counts as absent, and the lookup goes on to
// the sandbox instead of ending with a bundle that has no identifier. No metainfo is written, as
// only the identifier is checked.
TEST_F(SandboxTest, AnUnreadableInfoPlistBesideTheExecutableLeavesTheSandbox) {
    writeFile(paths.flatpakInfo, kFlatpakInfo);
    writeFile(root / "bin" / "Info.plist", "<plist><dict><key>CFBundle");
    EXPECT_EQ(mainBundle()->bundleIdentifier(), "org.example.Painter");
}

struct NoSandboxCase {
    const char* name;
    // Nothing means that the file is not written at all, as on a system without Flatpak.
    std::optional<std::string> flatpakInfo;
};

// Uses the same interface base as SandboxFilesTest, to keep a single testing::Test base.
class NoSandboxTest : public SandboxTest, public ::testing::WithParamInterface<NoSandboxCase> {};

// Outside a usable sandbox the app keeps the bundle beside its executable,
// which has neither identifier nor information dictionary here.
TEST_P(NoSandboxTest, TheExecutablesFolderStaysTheBundle) {
    if (GetParam().flatpakInfo) {
        writeFile(paths.flatpakInfo, *GetParam().flatpakInfo);
    }
    // Good metainfo is present in each case, so the missing dictionary below shows that it is not
    // used without a valid identifier from the flatpak-info.
    writeFile(metainfoFile(".metainfo.xml"), kPainterMetainfo);
    std::shared_ptr<platform::Bundle> bundle = mainBundle();
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
    EXPECT_EQ(bundle->infoDictionary(), nullptr);
}

// The huge case begins with the complete, valid kFlatpakInfo and adds one comment line of
// kMaxFlatpakInfoSize letters. The identifier stands near the top and the comment is harmless, so
// only the size can rule the file out: an oversized file is rejected whole, not read up to the
// limit. An invalid identifier such as "../../x" has the same effect as no file.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoSandboxTest,
    ::testing::Values(
        NoSandboxCase{.name = "NoFlatpakInfo", .flatpakInfo = std::nullopt},
        NoSandboxCase{.name = "RuntimeOnly",
                      .flatpakInfo = std::string("[Runtime]\nname=org.freedesktop.Sdk\n")},
        NoSandboxCase{.name = "InvalidIdentifier",
                      .flatpakInfo = std::string("[Application]\nname=../../x\n")},
        NoSandboxCase{.name = "HugeFlatpakInfo",
                      .flatpakInfo = std::string(kFlatpakInfo) + "#" +
                                     std::string(platform::linux_impl::kMaxFlatpakInfoSize, 'x') +
                                     "\n"}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern
