// The six report entries, their fallbacks and the version text, with the
// bundle and the device replaced by doubles.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <set>
#include <string>

#include "download_check/download_report.h"
#include "support/cases.h"
#include "support/doubles.h"

namespace quillfern {
namespace {

using testing::PrintTo;

using download_check::DownloadReport;
using download_check::getDownloadReport;
using testing::FakePlatform;
using testing::textOf;

using Info = platform::Dictionary;

// Moves the dictionary into a shared constant, so a test changes the facts by putting a whole new
// dictionary in place; an entry it does not list again is gone.
std::shared_ptr<const Info> infoOf(Info info) {
    return std::make_shared<const Info>(std::move(info));
}

// Every entry of `report`, which must hold exactly the six keys, each a text.
std::map<std::string, std::string> textsOf(const DownloadReport& report) {
    const std::set<std::string> expectedKeys = {"DeviceId", "BundleId",  "BuildVersion",
                                                "AppName",  "osVersion", "ModelNumber"};
    std::set<std::string> keys;
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : report) {
        keys.insert(key);
        std::optional<std::string> text = textOf(value);
        // A wrong type is a non-fatal failure: gtest's ASSERT macros need a function that returns
        // void, and this one returns the texts. The placeholder on the next line keeps the entry,
        // so the caller's comparison shows it too.
        EXPECT_TRUE(text.has_value()) << key << " is not a text";
        texts[key] = text.value_or("<not a text>");
    }
    EXPECT_EQ(keys, expectedKeys);
    // A set drops a repeated key without a trace, so the number of entries is checked beside the
    // set of names.
    EXPECT_EQ(report.size(), 6u);
    return texts;
}

platform::UUID sampleId() {
    platform::UUID id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        // The product is taken first, then the remainder, then the subtraction. i = 0 gives 0xF0,
        // i = 1 gives 0xDF and i = 14 gives 0x02; for i = 15 the product is 255, the remainder 15
        // and the byte 0xE1. Without the remainder that last byte would go below zero and wrap.
        id.bytes[i] = static_cast<std::uint8_t>(0xF0 - 0x11 * i % 0xF0);
    }
    return id;
}

// A platform where every fact is present.
void fillAll(FakePlatform& platform) {
    // getDownloadReport() takes no argument, so these facts reach it through the FakePlatform
    // alive at the time. A test builds the platform, fills it and then asks for the report.
    platform.bundle->identifier = "org.example.app";
    platform.bundle->info = infoOf({
        {"CFBundleName", std::string("Example")},
        {"CFBundleShortVersionString", std::string("2.1")},
        {"CFBundleVersion", std::string("37")},
    });
    platform.device->identifierForVendor = sampleId();
    // The device's name, not a hardware model, is what comes out under ModelNumber.
    platform.device->name = "Anna's Laptop";
    platform.device->systemVersion = "12";
}

// ---- The version text ----

struct VersionCase {
    const char* name;
    // Runs after fillAll, so it starts from a full platform.
    std::function<void(FakePlatform&)> arrange;
    // The whole entry text, with the "Version: " prefix and the dot, which stay even when both
    // parts are missing.
    const char* expected;
};

class VersionTextTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTextTest, JoinsShortVersionAndBuildNumber) {
    FakePlatform platform;
    fillAll(platform);
    // The case goes last because it replaces the dictionary that fillAll stored; the other way
    // round every case would give 2.1.37.
    GetParam().arrange(platform);
    // On an absent key operator[] gives an empty text, so a lost entry also fails here as a
    // mismatch.
    EXPECT_EQ(textsOf(getDownloadReport())["BuildVersion"], GetParam().expected);
}

// The entry is the prefix, the short version, a dot and the build number, and a part that is
// missing or not a text counts as empty. So 2.1 and 37 give "Version: 2.1.37", and build 5 alone
// gives "Version: .5".
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionTextTest,
    ::testing::Values(
        VersionCase{.name = "Both",
                    .arrange =
                        [](FakePlatform& p) {
                            // CFBundleName is left out here, which does no harm: the test compares
                            // only BuildVersion.
                            p.bundle->info =
                                infoOf({{"CFBundleShortVersionString", std::string("2.1")},
                                        {"CFBundleVersion", std::string("37")}});
                        },
                    .expected = "Version: 2.1.37"},
        VersionCase{.name = "Neither",
                    .arrange = [](FakePlatform& p) { p.bundle->info = infoOf({}); },
                    .expected = "Version: ."},
        VersionCase{.name = "BuildOnly",
                    .arrange =
                        [](FakePlatform& p) {
                            p.bundle->info = infoOf({{"CFBundleVersion", std::string("5")}});
                        },
                    .expected = "Version: .5"},
        VersionCase{
            .name = "ShortOnly",
            .arrange =
                [](FakePlatform& p) {
                    p.bundle->info = infoOf({{"CFBundleShortVersionString", std::string("3.0")}});
                },
            .expected = "Version: 3.0."},
        VersionCase{.name = "BuildStoredAsNumber",
                    .arrange =
                        [](FakePlatform& p) {
                            // The integer 7 is not turned into "7": the build part stays empty and
                            // the text ends with the dot.
                            p.bundle->info =
                                infoOf({{"CFBundleShortVersionString", std::string("1.0")},
                                        {"CFBundleVersion", std::int64_t{7}}});
                        },
                    .expected = "Version: 1.0."},
        VersionCase{.name = "ShortStoredAsNumber",
                    .arrange =
                        [](FakePlatform& p) {
                            // Without quotes 3.0 is a double, so it is left out like the integer
                            // above, while the build text is still used.
                            p.bundle->info = infoOf({{"CFBundleShortVersionString", 3.0},
                                                     {"CFBundleVersion", std::string("37")}});
                        },
                    .expected = "Version: .37"},
        VersionCase{.name = "BothEmpty",
                    .arrange =
                        [](FakePlatform& p) {
                            // Empty texts are present and of the right type, yet the result equals
                            // that of missing ones, as there is nothing to join.
                            p.bundle->info = infoOf({{"CFBundleShortVersionString", std::string()},
                                                     {"CFBundleVersion", std::string()}});
                        },
                    .expected = "Version: ."},
        VersionCase{.name = "NoDictionary",
                    .arrange = [](FakePlatform& p) { p.bundle->info = nullptr; },
                    .expected = "Version: ."}),
    testing::CaseName());

// ---- Fallbacks: one fact changed, only its entry differs ----

struct FallbackCase {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    // Entries that differ from the all-present report, with their texts.
    std::map<std::string, std::string> changed;
};

// Compares the whole report rather than one entry, so a missing fact that disturbs another entry
// is caught.
class FallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTest, MissingFactTakesItsFallbackAndLeavesTheRest) {
    // The baseline comes from the code under test, so this test shows only what changes;
    // AllPresentFactsLandUnderTheirKeys pins the texts themselves. The inner block ends the first
    // FakePlatform before the second is made.
    std::map<std::string, std::string> baseline;
    {
        FakePlatform platform;
        fillAll(platform);
        baseline = textsOf(getDownloadReport());
    }
    FakePlatform platform;
    fillAll(platform);
    GetParam().arrange(platform);
    std::map<std::string, std::string> expected = baseline;
    for (const auto& [key, text] : GetParam().changed) {
        // The assignment below would add an unknown key, so a misspelt one in the table is stopped
        // here by name.
        ASSERT_TRUE(expected.count(key)) << key;
        expected[key] = text;
    }
    EXPECT_EQ(textsOf(getDownloadReport()), expected);
}

// There are two kinds of fallback: app name, bundle identifier and vendor identifier get a default
// text when absent, while device name and system version become an empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FallbackTest,
    ::testing::Values(
        FallbackCase{.name = "NoDictionary",
                     .arrange = [](FakePlatform& p) { p.bundle->info = nullptr; },
                     .changed = {{"AppName", "Default App Name"}, {"BuildVersion", "Version: ."}}},
        FallbackCase{.name = "AppNameMissing",
                     .arrange =
                         [](FakePlatform& p) {
                             // The version entries are listed again because this dictionary
                             // replaces the full one; without them BuildVersion would change too
                             // and the case would fail.
                             p.bundle->info =
                                 infoOf({{"CFBundleShortVersionString", std::string("2.1")},
                                         {"CFBundleVersion", std::string("37")}});
                         },
                     .changed = {{"AppName", "Default App Name"}}},
        FallbackCase{.name = "AppNameNotAText",
                     .arrange =
                         [](FakePlatform& p) {
                             p.bundle->info =
                                 infoOf({{"CFBundleName", std::int64_t{42}},
                                         {"CFBundleShortVersionString", std::string("2.1")},
                                         {"CFBundleVersion", std::string("37")}});
                         },
                     .changed = {{"AppName", "Default App Name"}}},
        FallbackCase{.name = "AppNameIsADictionary",
                     .arrange =
                         [](FakePlatform& p) {
                             // A nested dictionary is not searched for a text, so "Example" does
                             // not come out.
                             p.bundle->info =
                                 infoOf({{"CFBundleName", Info{{"en", std::string("Example")}}},
                                         {"CFBundleShortVersionString", std::string("2.1")},
                                         {"CFBundleVersion", std::string("37")}});
                         },
                     .changed = {{"AppName", "Default App Name"}}},
        FallbackCase{.name = "AppNameEmpty",
                     .arrange =
                         [](FakePlatform& p) {
                             // An empty name is still a text and passes through; the default is
                             // for a name that is missing or of another type.
                             p.bundle->info =
                                 infoOf({{"CFBundleName", std::string()},
                                         {"CFBundleShortVersionString", std::string("2.1")},
                                         {"CFBundleVersion", std::string("37")}});
                         },
                     .changed = {{"AppName", ""}}},
        FallbackCase{.name = "NoBundleIdentifier",
                     .arrange = [](FakePlatform& p) { p.bundle->identifier = std::nullopt; },
                     .changed = {{"BundleId", "Default Bundle ID"}}},
        FallbackCase{.name = "EmptyBundleIdentifier",
                     .arrange = [](FakePlatform& p) { p.bundle->identifier = ""; },
                     .changed = {{"BundleId", ""}}},
        FallbackCase{
            .name = "NoVendorIdentifier",
            .arrange = [](FakePlatform& p) { p.device->identifierForVendor = std::nullopt; },
            .changed = {{"DeviceId", "Default Device ID"}}},
        FallbackCase{.name = "NoDeviceName",
                     .arrange = [](FakePlatform& p) { p.device->name = std::nullopt; },
                     .changed = {{"ModelNumber", ""}}},
        FallbackCase{.name = "NoSystemVersion",
                     .arrange = [](FakePlatform& p) { p.device->systemVersion = std::nullopt; },
                     .changed = {{"osVersion", ""}}},
        FallbackCase{.name = "NothingAtAll",
                     .arrange =
                         [](FakePlatform& p) {
                             // Assigning {} to the device below clears its three facts together.
                             // All six entries are listed as changed, so nothing of the baseline
                             // is left in the comparison.
                             p.bundle->identifier = std::nullopt;
                             p.bundle->info = nullptr;
                             *p.device = {};
                         },
                     .changed = {{"DeviceId", "Default Device ID"},
                                 {"BundleId", "Default Bundle ID"},
                                 {"BuildVersion", "Version: ."},
                                 {"AppName", "Default App Name"},
                                 {"osVersion", ""},
                                 {"ModelNumber", ""}}}),
    testing::CaseName());

// ---- Texts as the platform gives them ----

TEST(DownloadReportTest, AllPresentFactsLandUnderTheirKeys) {
    FakePlatform platform;
    fillAll(platform);
    EXPECT_EQ(textsOf(getDownloadReport()), (std::map<std::string, std::string>{
                                                {"DeviceId", sampleId().UUIDString()},
                                                {"BundleId", "org.example.app"},
                                                {"BuildVersion", "Version: 2.1.37"},
                                                {"AppName", "Example"},
                                                {"osVersion", "12"},
                                                {"ModelNumber", "Anna's Laptop"},
                                            }));
}

TEST(DownloadReportTest, TextsPassUnchangedWithoutTrimmingOrCaseChange) {
    // fillAll is not needed, since each fact it would set is set here with a text of its own.
    FakePlatform platform;
    platform.bundle->identifier = " Org.Example.App ";
    platform.bundle->info = infoOf({
        {"CFBundleName", std::string("\tMiXed Case  ")},
        {"CFBundleShortVersionString", std::string(" 2.1B ")},
        {"CFBundleVersion", std::string("37\n")},
    });
    platform::UUID id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        // The bytes run 0x00, 0x11 and so on up to 0xFF for i = 15, so a wrong byte order is easy
        // to see in DeviceId, and the last six bytes pin upper-case letters.
        id.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
    }
    platform.device->identifierForVendor = id;
    platform.device->name = "  anna's LAPTOP ";
    platform.device->systemVersion = " 12.0-Beta ";

    // BuildVersion has two spaces after the colon, one from the prefix and one from " 2.1B ". That
    // text's last space stands before the dot, and the build number's newline ends the entry.
    EXPECT_EQ(textsOf(getDownloadReport()),
              (std::map<std::string, std::string>{
                  {"DeviceId", "00112233-4455-6677-8899-AABBCCDDEEFF"},
                  {"BundleId", " Org.Example.App "},
                  {"BuildVersion", "Version:  2.1B .37\n"},
                  {"AppName", "\tMiXed Case  "},
                  {"osVersion", " 12.0-Beta "},
                  {"ModelNumber", "  anna's LAPTOP "},
              }));
}

// Each report makes its own device and reads every fact anew.
TEST(DownloadReportTest, EachReportUsesANewDeviceAndFreshFacts) {
    FakePlatform platform;
    fillAll(platform);
    EXPECT_EQ(textsOf(getDownloadReport())["ModelNumber"], "Anna's Laptop");
    // One report makes one device, though it takes several facts from it.
    EXPECT_EQ(platform.devicesMade.load(), 1);

    // The same platform stays in place and only its facts change, so a value kept from the first
    // report would show in the second.
    platform.device->name = "Renamed";
    platform.bundle->info = infoOf({{"CFBundleName", std::string("Other")}});
    platform.bundle->identifier = "org.example.other";
    // Stored once, since each call makes another device and asking again per entry would push the
    // count past 2.
    std::map<std::string, std::string> second = textsOf(getDownloadReport());
    EXPECT_EQ(platform.devicesMade.load(), 2);
    EXPECT_EQ(second["ModelNumber"], "Renamed");
    EXPECT_EQ(second["AppName"], "Other");
    EXPECT_EQ(second["BundleId"], "org.example.other");
    // The new dictionary holds only a name, so the 2.1.37 of the first report must not appear.
    EXPECT_EQ(second["BuildVersion"], "Version: .");
}

}  // namespace
}  // namespace quillfern
