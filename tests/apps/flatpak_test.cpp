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
#include "platform/services.h"
#include "support/process.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using platform::linux_impl::AppStreamFacts;
using platform::linux_impl::FlatpakPaths;
using platform::linux_impl::parseAppStream;

// Creates the parent folders first, because an ofstream does not make them. The stream is a
// temporary, so it is flushed and closed by the end of the statement and the code under test can
// read the file at once. Binary mode keeps the bytes as given, which matters for the malformed
// inputs.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The identifier in the [Application] group must stay equal to the file stem used by
// SandboxTest::metainfoFile, or the metainfo written there would belong to another app.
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

// Puts `inner` after the id as further children of the component. It is inserted unescaped, so a
// case can break the whole document through it, as "<name>Painter</nam>" does.
std::string metainfo(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<component type=\"desktop-application\">\n"
           "  <id>org.example.Painter</id>\n" +
           inner + "</component>\n";
}

// ---------------------------------------------------------------------------

struct IdCase {
    // The instantiation passes no name generator, so the tests are numbered; this name reaches the
    // output through PrintTo.
    const char* name;
    std::string info;
    // Empty when the text must yield no identifier at all.
    std::optional<std::string> id;
    friend void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
};

class FlatpakAppIdTest : public ::testing::TestWithParam<IdCase> {};

// Both sides are optionals, so a rejected text has to give nullopt; an empty string would not
// pass.
TEST_P(FlatpakAppIdTest, ReadsTheApplicationName) {
    EXPECT_EQ(platform::linux_impl::flatpakAppId(GetParam().info), GetParam().id);
}

// The first two cases fix what is accepted: blanks around key and value are dropped, and the last
// element may hold "-" and "_". The rest must be refused. "org.Painter" has two elements where the
// accepted names have three, and TooLong builds a name of 12 + 250 = 262 characters that is well
// formed apart from its length. A name counts only inside a properly closed [Application] group.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlatpakAppIdTest,
    ::testing::Values(
        IdCase{"Sandbox", kFlatpakInfo, "org.example.Painter"},
        IdCase{"CommentsAndBlanks", "# made by flatpak\n[Application]\n  name = org.a.B-c_d \n",
               "org.a.B-c_d"},
        IdCase{"RuntimeOnly", "[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},
        IdCase{"NameInAnotherGroup", "[Instance]\nname=org.example.Painter\n", std::nullopt},
        IdCase{"NoName", "[Application]\nruntime=x\n", std::nullopt},
        IdCase{"TwoElements", "[Application]\nname=org.Painter\n", std::nullopt},
        IdCase{"PathTraversal", "[Application]\nname=../../etc/passwd\n", std::nullopt},
        IdCase{"Slash", "[Application]\nname=org.example/x.y\n", std::nullopt},
        IdCase{"EmptyElement", "[Application]\nname=org..example\n", std::nullopt},
        IdCase{"LeadingDigit", "[Application]\nname=org.9example.App\n", std::nullopt},
        IdCase{"Blank", "[Application]\nname=org.example.My App\n", std::nullopt},
        IdCase{"TooLong", "[Application]\nname=org.example." + std::string(250, 'a') + "\n",
               std::nullopt},
        IdCase{"NotAKeyFile", "just some text\n", std::nullopt},
        IdCase{"UnclosedGroup", "[Application\nname=org.example.Painter\n", std::nullopt},
        IdCase{"Empty", "", std::nullopt}));

// ---------------------------------------------------------------------------

struct AppStreamCase {
    const char* name;
    // The complete document, since some cases need their own DOCTYPE or root element and cannot
    // use metainfo().
    std::string xml;
    // Empty when no name may be reported, which differs from reporting an empty one: the EmptyName
    // case holds only blanks and expects nullopt.
    std::optional<std::string> appName;
    std::optional<std::string> version;
    friend void PrintTo(const AppStreamCase& c, std::ostream* os) { *os << c.name; }
};

class AppStreamTest : public ::testing::TestWithParam<AppStreamCase> {};

// Name and version are checked separately because a document may give one without the other, while
// a document that cannot be parsed must give neither.
TEST_P(AppStreamTest, GivesTheUntranslatedNameAndTheNewestVersion) {
    // Nothing reaches standard error, not even through libxml2's own handlers.
    ::testing::internal::CaptureStderr();
    AppStreamFacts facts = parseAppStream(GetParam().xml);
    // Fetching the text also ends the capture, so this call has to follow the parse and must not
    // be skipped.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(facts.name, GetParam().appName);
    EXPECT_EQ(facts.version, GetParam().version);
}

// Entity a is 10 characters and b to i each repeat the one before ten times: b is 100, c is 1000,
// and i would expand to 10^9 characters from a few hundred bytes. The text ends after the DOCTYPE,
// so a case appends the root element that refers to i.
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

// Collects opening and closing tags separately and joins them, so a depth of 2 gives
// "<x><x></x></x>". The result stays well formed, which leaves the depth as the reason for
// refusing it. The name stands before the nesting, so the case also shows that a name already
// passed is not kept when the document is refused.
std::string deeplyNested(int depth) {
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += "<x>";
        close += "</x>";
    }
    return metainfo("<name>Painter</name>" + open + close);
}

// Expected values are the name, then the version. In TimestampOverDate, 1600000000 falls in
// September 2020 and 1700000000 in November 2023, so 2.0 is newer although the other release
// carries a date in 2030. DateWithTime differs only in the hour, so the time of day has to count.
// In DefaultAttributeFromDtd the version 6.6 exists only as a default in the DTD and must not show
// up. ExternalDtd still expects its name: the DTD is not needed to read the document.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppStreamTest,
    ::testing::Values(
        AppStreamCase{"NameAndReleases",
                      metainfo("<name>Painter</name>\n<releases>\n"
                               "<release version=\"2.1\" date=\"2024-03-01\"/>\n"
                               "<release version=\"2.0\" date=\"2023-11-20\"/>\n</releases>\n"),
                      "Painter", "2.1"},
        // Translations may come first; the untranslated name is the one.
        AppStreamCase{"TranslatedNamesFirst",
                      metainfo("<name xml:lang=\"de\">Maler</name>\n"
                               "<name xml:lang=\"fr\">Peintre</name>\n"
                               "<name>  Painter &amp; Co\xC3\xA9 \n</name>\n"),
                      "Painter & Co\xC3\xA9", std::nullopt},
        AppStreamCase{"OnlyTranslatedName", metainfo("<name xml:lang=\"de\">Maler</name>\n"),
                      std::nullopt, std::nullopt},
        AppStreamCase{"EmptyName", metainfo("<name>  </name>\n"), std::nullopt, std::nullopt},
        AppStreamCase{"CdataName", metainfo("<name><![CDATA[A <b> C]]></name>\n"), "A <b> C",
                      std::nullopt},
        // A name below another element is not the component's.
        AppStreamCase{"NestedName", metainfo("<developer><name>Example Inc.</name></developer>\n"),
                      std::nullopt, std::nullopt},
        // Dates decide over the order in the file.
        AppStreamCase{"OldestFirstByDate",
                      metainfo("<releases><release version=\"1.0\" date=\"2020-01-01\"/>"
                               "<release version=\"1.2\" date=\"2022-06-30\"/>"
                               "<release version=\"1.1\" date=\"2021-05-05\"/></releases>"),
                      std::nullopt, "1.2"},
        AppStreamCase{"TimestampOverDate",
                      metainfo("<releases><release version=\"3.0\" date=\"2030-01-01\""
                               " timestamp=\"1600000000\"/>"
                               "<release version=\"2.0\" timestamp=\"1700000000\"/></releases>"),
                      std::nullopt, "2.0"},
        AppStreamCase{"DateWithTime",
                      metainfo("<releases><release version=\"a\" date=\"2024-01-01T08:00:00Z\"/>"
                               "<release version=\"b\" date=\"2024-01-01T09:30:00Z\"/>"
                               "</releases>"),
                      std::nullopt, "b"},
        AppStreamCase{"UndatedTakesFirst",
                      metainfo("<releases><release version=\"5.1\"/><release version=\"5.0\"/>"
                               "</releases>"),
                      std::nullopt, "5.1"},
        // An undated release does not beat a dated one, wherever it stands.
        AppStreamCase{"UndatedAmongDated",
                      metainfo("<releases><release version=\"9.9\"/>"
                               "<release version=\"4.0\" date=\"2024-01-01\"/></releases>"),
                      std::nullopt, "4.0"},
        AppStreamCase{"BadDatesCountAsUndated",
                      metainfo("<releases><release version=\"x\" date=\"soon\"/>"
                               "<release version=\"y\" timestamp=\"12ab\"/></releases>"),
                      std::nullopt, "x"},
        AppStreamCase{"ReleaseWithoutVersionIsPassedOver",
                      metainfo("<releases><release date=\"2025-01-01\"/>"
                               "<release version=\" \" date=\"2025-02-01\"/>"
                               "<release version=\"1.4\" date=\"2019-01-01\"/></releases>"),
                      std::nullopt, "1.4"},
        AppStreamCase{"NoReleases", metainfo("<name>Painter</name>"), "Painter", std::nullopt},
        AppStreamCase{"OlderApplicationRoot",
                      "<application><name>Old</name><releases><release version=\"0.9\"/>"
                      "</releases></application>",
                      "Old", "0.9"},
        AppStreamCase{"OtherRoot", "<metadata><name>Painter</name></metadata>", std::nullopt,
                      std::nullopt},
        AppStreamCase{"NamespacedRoot",
                      "<component xmlns=\"urn:x\"><name>Painter</name></component>", std::nullopt,
                      std::nullopt},
        AppStreamCase{"Malformed", metainfo("<name>Painter</nam>"), std::nullopt, std::nullopt},
        AppStreamCase{"Truncated", "<?xml version=\"1.0\"?><component><name>Pain", std::nullopt,
                      std::nullopt},
        AppStreamCase{"NotXml", "\x89PNG\r\n\x1a\n", std::nullopt, std::nullopt},
        AppStreamCase{"Empty", "", std::nullopt, std::nullopt},
        // Hostile files: entities are neither expanded nor loaded.
        AppStreamCase{"BillionLaughsInName",
                      kLaughs + "<component><name>&i;</name>"
                                "<releases><release version=\"1.0\"/></releases></component>",
                      std::nullopt, std::nullopt},
        AppStreamCase{"BillionLaughsInVersion",
                      kLaughs + "<component><name>Painter</name>"
                                "<releases><release version=\"&i;\"/></releases></component>",
                      std::nullopt, std::nullopt},
        AppStreamCase{"InternalEntityInName",
                      "<!DOCTYPE component [<!ENTITY n \"Injected\">]>"
                      "<component><name>&n;</name></component>",
                      std::nullopt, std::nullopt},
        AppStreamCase{"ExternalEntity",
                      "<!DOCTYPE component [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
                      "<component><name>&x;</name><releases><release version=\"&x;\"/>"
                      "</releases></component>",
                      std::nullopt, std::nullopt},
        AppStreamCase{"ExternalDtd",
                      "<!DOCTYPE component SYSTEM \"http://127.0.0.1:9/none.dtd\">"
                      "<component><name>Painter</name></component>",
                      "Painter", std::nullopt},
        AppStreamCase{"DefaultAttributeFromDtd",
                      "<!DOCTYPE component [<!ATTLIST release version CDATA \"6.6\">]>"
                      "<component><releases><release/></releases></component>",
                      std::nullopt, std::nullopt},
        AppStreamCase{"DeepNesting", deeplyNested(100000), std::nullopt, std::nullopt},
        AppStreamCase{"OverTheSizeCap",
                      metainfo("<name>Painter</name><!--" +
                               std::string(platform::linux_impl::kMaxMetainfoSize, '-') + "-->"),
                      std::nullopt, std::nullopt}));

// ---------------------------------------------------------------------------

// A fake sandbox: its flatpak-info, its metainfo folder, and an executable
// folder that may hold an Info.plist.
class SandboxTest : public ::testing::Test {
  protected:
    // Only path names are set here and no file is written, so a test starts without a sandbox and
    // adds just the files its case is about.
    SandboxTest() : root(temp.path()) {
        paths.flatpakInfo = (root / ".flatpak-info").string();
        paths.metainfoFolder = (root / "app" / "share" / "metainfo").string();
    }

    // Appends the suffix to the identifier from kFlatpakInfo: ".metainfo.xml" gives
    // org.example.Painter.metainfo.xml in the metainfo folder. A test that writes another
    // identifier to flatpak-info would need other file names.
    fs::path metainfoFile(const std::string& suffix) const {
        return fs::path(paths.metainfoFolder) / ("org.example.Painter" + suffix);
    }

    // Searches anew on each call, so the files must be written before it. The executable is passed
    // as a path only and no test creates it; its folder, root/bin, is where an Info.plist is
    // placed.
    std::shared_ptr<platform::Bundle> mainBundle() const {
        return platform::linux_impl::findMainBundle({root / "bin" / "painter", paths});
    }

    // Must stay declared before root: members are initialised in declaration order, and root is
    // built from temp.path().
    testing::TempDir temp;
    fs::path root;
    FlatpakPaths paths;
};

const std::string kPainterMetainfo = metainfo(
    "<name>Painter</name><releases><release version=\"2.1\" date=\"2024-03-01\"/></releases>");

// Follows the identifier, name and version from the sandbox files through the bundle into the
// report, then checks that the same identifier picks the defaults domain.
TEST_F(SandboxTest, TheReportAndTheDefaultsComeFromTheFlatpakApp) {
    writeFile(paths.flatpakInfo, kFlatpakInfo);
    writeFile(metainfoFile(".metainfo.xml"), kPainterMetainfo);
    std::shared_ptr<platform::Bundle> bundle = mainBundle();
    // ASSERT rather than EXPECT, because the lines below dereference the bundle.
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundleIdentifier(), "org.example.Painter");

    platform::Services services;
    // The lambda holds its own share of the bundle, so the bundle lives as long as the service
    // that hands it out.
    services.mainBundle = [bundle] { return bundle; };
    // getDownloadReport takes no bundle and finds it through the services, so the override has to
    // be installed before that call and stay in scope during it.
    platform::ScopedServicesOverride installed(services);
    download_check::DownloadReport report = download_check::getDownloadReport();
    // A by-value any_cast throws unless the entry holds exactly a std::string, so the helper
    // checks the stored type along with the text.
    auto entry = [&](const char* key) { return std::any_cast<std::string>(report.at(key)); };
    EXPECT_EQ(entry(download_check::kBundleIdKey), "org.example.Painter");
    EXPECT_EQ(entry(download_check::kAppNameKey), "Painter");
    // No build number: the version text ends in its ".".
    EXPECT_EQ(entry(download_check::kBuildVersionKey), "Version: 2.1.");
    // With an identifier at hand the second argument, "painter", must not become the domain.
    EXPECT_EQ(platform::plist_impl::defaultsDomain(bundle->bundleIdentifier(), "painter"),
              "org.example.Painter");
}

struct SandboxCase {
    const char* name;
    std::optional<std::string> metainfoXml;  // <id>.metainfo.xml
    std::optional<std::string> appdataXml;   // <id>.appdata.xml
    // Makes a folder under the name of the metainfo file. Leave metainfoXml empty when this is
    // set, since both use the same path and a folder cannot be created over a file.
    bool metainfoIsFolder;
    // Empty here and in version means that the key is absent from the information dictionary.
    std::optional<std::string> appName;
    std::optional<std::string> version;
    friend void PrintTo(const SandboxCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the parameter through WithParamInterface because SandboxTest already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class SandboxFilesTest : public SandboxTest, public ::testing::WithParamInterface<SandboxCase> {};

// flatpak-info is the same valid text in all cases, so the identifier is a fixed expectation and
// only name and version depend on the metainfo files.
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
    // The dictionary must exist even when no metainfo is usable, because it still carries the
    // identifier.
    ASSERT_NE(info, nullptr);
    // Turns the pointer from textValue into an optional, so that a missing key compares equal to
    // an empty expectation and a present one is compared by its text, not its address.
    auto text = [&](const char* key) -> std::optional<std::string> {
        const std::string* value = platform::textValue(*info, key);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    EXPECT_EQ(text("CFBundleIdentifier"), "org.example.Painter");
    EXPECT_EQ(text("CFBundleName"), c.appName);
    EXPECT_EQ(text("CFBundleShortVersionString"), c.version);
    // The metainfo cases give a version but no build number, so the key has to be absent, not
    // present with an empty text.
    EXPECT_EQ(info->count("CFBundleVersion"), 0u);
}

// Its name and version differ from those in kPainterMetainfo, so a result shows which of the two
// files was read. The release has no date and is still taken, being the only one.
const std::string kOlderMetainfo =
    metainfo("<name>Old Painter</name><releases><release version=\"0.9\"/></releases>");

// HugeMetainfo pads a valid document with blanks after the root element, where XML allows them, so
// size alone is the ground for refusing it; the padding by itself is already one byte over the
// cap. MalformedMetainfo and MetainfoIsAFolder supply a good appdata file as well and expect
// neither its name nor its version, while AppdataAlone shows that the same file is used when no
// metainfo entry exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxFilesTest,
    ::testing::Values(
        SandboxCase{"Metainfo", kPainterMetainfo, std::nullopt, false, "Painter", "2.1"},
        SandboxCase{"MetainfoBeforeAppdata", kPainterMetainfo, kOlderMetainfo, false, "Painter",
                    "2.1"},
        SandboxCase{"AppdataAlone", std::nullopt, kOlderMetainfo, false, "Old Painter", "0.9"},
        SandboxCase{"NoMetainfo", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
        // A metainfo file that is there but unusable is not replaced by the
        // older name's file.
        SandboxCase{"MalformedMetainfo", std::string("<component><name>"), kOlderMetainfo, false,
                    std::nullopt, std::nullopt},
        SandboxCase{"MetainfoIsAFolder", std::nullopt, kOlderMetainfo, true, std::nullopt,
                    std::nullopt},
        SandboxCase{"HugeMetainfo",
                    kPainterMetainfo + std::string(platform::linux_impl::kMaxMetainfoSize + 1, ' '),
                    std::nullopt, false, std::nullopt, std::nullopt}));

// The sandbox files are complete and would give org.example.Painter on their own, so the other
// identifier can only come from the Info.plist.
TEST_F(SandboxTest, AnInfoPlistBesideTheExecutableWinsOverTheSandbox) {
    writeFile(paths.flatpakInfo, kFlatpakInfo);
    writeFile(metainfoFile(".metainfo.xml"), kPainterMetainfo);
    writeFile(root / "bin" / "Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>org.example.Native</string>"
              "</dict></plist>");
    EXPECT_EQ(mainBundle()->bundleIdentifier(), "org.example.Native");
}

TEST_F(SandboxTest, AnUnreadableInfoPlistBesideTheExecutableLeavesTheSandbox) {
    writeFile(paths.flatpakInfo, kFlatpakInfo);
    // The text breaks off inside a key, so no identifier can be read from it and the search has to
    // go on to the sandbox. No metainfo is written, as the identifier needs flatpak-info alone.
    writeFile(root / "bin" / "Info.plist", "<plist><dict><key>CFBundle");
    EXPECT_EQ(mainBundle()->bundleIdentifier(), "org.example.Painter");
}

struct NoSandboxCase {
    const char* name;
    // Empty means that no flatpak-info is written; otherwise the file exists but its content must
    // not count as a sandbox.
    std::optional<std::string> flatpakInfo;
    friend void PrintTo(const NoSandboxCase& c, std::ostream* os) { *os << c.name; }
};

class NoSandboxTest : public SandboxTest, public ::testing::WithParamInterface<NoSandboxCase> {};

// Outside a usable sandbox the app keeps the bundle beside its executable,
// which has neither identifier nor information dictionary here.
TEST_P(NoSandboxTest, TheExecutablesFolderStaysTheBundle) {
    if (GetParam().flatpakInfo) {
        writeFile(paths.flatpakInfo, *GetParam().flatpakInfo);
    }
    // Valid metainfo is present in all cases, so a search that took it without a usable identifier
    // would show up below as a non-null dictionary.
    writeFile(metainfoFile(".metainfo.xml"), kPainterMetainfo);
    std::shared_ptr<platform::Bundle> bundle = mainBundle();
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
    EXPECT_EQ(bundle->infoDictionary(), nullptr);
}

// HugeFlatpakInfo keeps the valid text and adds one comment line, "#" and a long run of x, so it
// names a proper app and is refused for its size alone. RuntimeOnly has a well-formed name, but in
// the wrong group.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoSandboxTest,
    ::testing::Values(
        NoSandboxCase{"NoFlatpakInfo", std::nullopt},
        NoSandboxCase{"RuntimeOnly", std::string("[Runtime]\nname=org.freedesktop.Sdk\n")},
        NoSandboxCase{"InvalidIdentifier", std::string("[Application]\nname=../../x\n")},
        NoSandboxCase{"HugeFlatpakInfo",
                      std::string(kFlatpakInfo) + "#" +
                          std::string(platform::linux_impl::kMaxFlatpakInfoSize, 'x') + "\n"}));

}  // namespace
}  // namespace quillfern
