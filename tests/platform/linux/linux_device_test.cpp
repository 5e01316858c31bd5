// The Linux device facts, read from fixture files, and the vendor identifier
// checked against known answers and against systemd-id128 on this machine.
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "download_check/download_report.h"
#include "platform/linux/linux_device.h"
#include "platform/linux/linux_services.h"
#include "support/cases.h"
#include "support/doubles.h"

namespace quillfern {
namespace {

using testing::PrintTo;

using platform::linux_impl::DevicePaths;
using platform::linux_impl::LinuxDevice;
using platform::linux_impl::vendorOf;

// The first 16 bytes of SHA-256 over "com.example" (as sha256sum prints them).
constexpr const char* kComExampleAppId = "95153502fc8ba1912cc45dda69c759e6";

// Thirty-two lower-case hex digits with several letters among them, so that the UpperCaseFile case
// really changes the text. The 13th digit is 4 and the 17th is 8, so this id already carries the
// version 4 and variant marks.
constexpr const char* kMachineA = "5b4f4c1d2e3a49788c0d1e2f3a4b5c6d";
// Here the 13th digit is c and the 17th is 0, so the marks in this machine's expected ids (4347
// and B0D7 for org.example) cannot simply have been carried over from the input.
constexpr const char* kMachineB = "0123456789abcdef0123456789abcdef";

// App-specific ids of the machines above, computed apart from this library.
constexpr const char* kMachineAOrgExample = "5C6A2CFF-C4FA-446F-B0CB-D59F7D8A02CA";
constexpr const char* kMachineAComExample = "C4AB91AF-BE85-4312-BF45-71717C410EEF";
// An empty vendor is still a vendor and has an id of its own. Only a vendor that is absent gives
// no identifier, as NoVendorGivesNoIdentifier checks.
constexpr const char* kMachineAEmptyVendor = "42928FFF-28AB-4F26-8744-363327107231";
constexpr const char* kMachineBOrgExample = "1571EC34-AA2D-4347-B0D7-050F2E6F342F";
constexpr const char* kMachineBComExample = "F1CF0955-206B-4161-A7A8-976A10A581F3";

// Works on its own copy of the text. The cast to unsigned char is needed because std::toupper is
// undefined for a negative char, which a byte above 0x7F is where char is signed.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The device name expected when machine-info gives none. The array is zeroed and gethostname is
// told of one byte less than it holds, so the last byte stays zero and the text is terminated even
// if the name fills the rest. EXPECT is used because ASSERT cannot return from a function that
// gives a value.
std::string hostName() {
    char host[HOST_NAME_MAX + 1] = {};
    EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
    return host;
}

// The system version expected when the os-release file that counts gives no usable VERSION_ID, or
// when neither file exists. It is the text that uname -r prints.
std::string kernelRelease() {
    struct utsname system {};
    EXPECT_EQ(::uname(&system), 0);
    return system.release;
}

// Checks the 8-4-4-4-12 upper-case text form and the version 4 / RFC 4122
// variant marks of an app-specific id.
void expectIdForm(const std::string& text) {
    // The fixed indices 14 and 19 below need the full length, so a wrong size ends the check here.
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts from 1, so the hyphens stand at 9, 14, 19 and 24, which are the indices 8, 13, 18
        // and 23 that follow groups of 8, 4, 4 and 4 digits.
        const std::size_t position = i + 1;
        if (position == 9 || position == 14 || position == 19 || position == 24) {
            EXPECT_EQ(text[i], '-') << text;
        } else {
            // std::isxdigit accepts both cases of letter, so lower case has to be ruled out
            // separately.
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i])) &&
                        !std::islower(static_cast<unsigned char>(text[i])))
                << text;
        }
    }
    // Index 14 opens the third group and index 19 the fourth. The variant is the bit pattern 10xx,
    // which as a hex digit is 8, 9, A or B. In 5C6A2CFF-C4FA-446F-B0CB-D59F7D8A02CA these are the
    // 4 of 446F and the B of B0CB.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
}

// A fresh folder that stands in for the system's files.
class DeviceFilesTest : public ::testing::Test {
  protected:
    // Sets the five paths but creates none of the files, so a test starts with everything missing
    // and writes just what its case needs. All the paths lie in the fresh folder, which keeps the
    // machine's real files out of the results.
    DeviceFilesTest() {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // string and dir_ can be taken from it only after the call. A TMPDIR that is set but empty
        // counts as unset, or the folder would be made directly under the root.
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/quillfern-device-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        dir_ = pattern;
        paths_.machineId = dir_ / "etc-machine-id";
        paths_.dbusMachineId = dir_ / "dbus-machine-id";
        paths_.machineInfo = dir_ / "machine-info";
        paths_.osRelease = dir_ / "etc-os-release";
        paths_.usrLibOsRelease = dir_ / "usr-lib-os-release";
    }
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program. remove_all removes a symbolic link itself and does not follow it, so
    // the link made by the dangling-link test goes too.
    ~DeviceFilesTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Replaces whatever the file held. The bytes go out as given, with no line feed added, so each
    // case spells out its own ending. A failed ASSERT leaves only this function, with the failure
    // recorded against the running test.
    static void write(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }

    // Builds a new device on each call, so files have to be written before the device is asked for
    // a fact. The vendor is handed over as a function that holds its own copy. Tests that are not
    // about the vendor use the default.
    LinuxDevice device(std::optional<std::string> vendor = "org.example") const {
        return LinuxDevice(paths_, [vendor] { return vendor; });
    }

    // Turns the identifier into optional text, so a test can compare it directly with a literal or
    // with std::nullopt. An explicit std::nullopt argument means no vendor; it does not bring back
    // the default.
    std::optional<std::string> idText(std::optional<std::string> vendor = "org.example") const {
        auto id = device(std::move(vendor)).identifierForVendor();
        return id ? std::optional<std::string>(id->UUIDString()) : std::nullopt;
    }

    std::filesystem::path dir_;
    // Tests write through these paths, and device() passes the same ones on, so both sides agree
    // on which file is which.
    DevicePaths paths_;
};

// ---- Identifier: known answers ----

struct KnownIdCase {
    const char* name;
    // The whole content of the file, final line feed included, since the ending is part of what
    // some cases test.
    std::string machineIdFile;
    // A plain pointer that becomes an engaged optional in idText, so a case can state an empty
    // vendor but not an absent one.
    const char* vendor;
    const char* expected;
};

// DeviceFilesTest is already a testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second testing::Test base.
class KnownIdTest : public DeviceFilesTest, public ::testing::WithParamInterface<KnownIdCase> {};

// Only the first machine id file is written, so the id cannot have come from the D-Bus copy.
TEST_P(KnownIdTest, MatchesTheAppSpecificId) {
    write(paths_.machineId, GetParam().machineIdFile);
    std::optional<std::string> id = idText(GetParam().vendor);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, GetParam().expected);
    expectIdForm(*id);
}

// The first four cases cross two machines with two vendors, so an id that ignored either input
// would fail. The last two repeat MachineACom with the file spelled differently and expect the
// same id, which shows that the id depends on the value of the digits and not on the bytes of the
// file.
INSTANTIATE_TEST_SUITE_P(
    Cases, KnownIdTest,
    ::testing::Values(KnownIdCase{.name = "MachineAOrg",
                                  .machineIdFile = std::string(kMachineA) + "\n",
                                  .vendor = "org.example",
                                  .expected = kMachineAOrgExample},
                      KnownIdCase{.name = "MachineACom",
                                  .machineIdFile = std::string(kMachineA) + "\n",
                                  .vendor = "com.example",
                                  .expected = kMachineAComExample},
                      KnownIdCase{.name = "MachineBOrg",
                                  .machineIdFile = std::string(kMachineB) + "\n",
                                  .vendor = "org.example",
                                  .expected = kMachineBOrgExample},
                      KnownIdCase{.name = "MachineBCom",
                                  .machineIdFile = std::string(kMachineB) + "\n",
                                  .vendor = "com.example",
                                  .expected = kMachineBComExample},
                      KnownIdCase{.name = "EmptyVendor",
                                  .machineIdFile = std::string(kMachineA) + "\n",
                                  .vendor = "",
                                  .expected = kMachineAEmptyVendor},
                      // systemd reads both cases of hex digits and a missing final line feed.
                      KnownIdCase{.name = "UpperCaseFile",
                                  .machineIdFile = upper(kMachineA) + "\n",
                                  .vendor = "com.example",
                                  .expected = kMachineAComExample},
                      KnownIdCase{.name = "NoLineFeed",
                                  .machineIdFile = kMachineA,
                                  .vendor = "com.example",
                                  .expected = kMachineAComExample}),
    testing::CaseName());

// ---- Identifier: unusable machine ids, and the D-Bus copy ----

struct BadMachineIdCase {
    const char* name;
    // A missing file and an empty one are separate cases, which is why this is an optional and not
    // just a string.
    std::optional<std::string> etcFile;  // nothing: no file
};

class BadMachineIdTest : public DeviceFilesTest,
                         public ::testing::WithParamInterface<BadMachineIdCase> {
  protected:
    // Runs before each test body and puts the bad file in place. The D-Bus copy is left to the
    // tests, which differ only in whether and how they write it.
    void SetUp() override {
        if (GetParam().etcFile) {
            write(paths_.machineId, *GetParam().etcFile);
        }
    }
};

TEST_P(BadMachineIdTest, GivesNoIdentifierWithoutTheDBusCopy) {
    EXPECT_EQ(idText(), std::nullopt);
}

// The copy holds machine B while several of the bad files contain the digits of machine A. Getting
// B's id therefore shows that nothing was salvaged from the bad file.
TEST_P(BadMachineIdTest, FallsBackToTheDBusCopy) {
    write(paths_.dbusMachineId, std::string(kMachineB) + "\n");
    EXPECT_EQ(idText(), kMachineBOrgExample);
}

// The copy is held to the same rule as the first file: 32 zeros are well-formed hex but not a
// usable id.
TEST_P(BadMachineIdTest, BadDBusCopyGivesNoIdentifier) {
    write(paths_.dbusMachineId, std::string(32, '0') + "\n");
    EXPECT_EQ(idText(), std::nullopt);
}

// A usable file is exactly 32 hex digits with at most one line feed after them. TooShort has 31
// digits and TooLong 33; TwoLineFeeds and CarriageReturn are each one byte over. Huge consists of
// valid hex digits only, so its length is the sole reason to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadMachineIdTest,
    ::testing::Values(
        BadMachineIdCase{.name = "Missing", .etcFile = std::nullopt},
        BadMachineIdCase{.name = "Empty", .etcFile = ""},
        BadMachineIdCase{.name = "LineFeedOnly", .etcFile = "\n"},
        BadMachineIdCase{.name = "AllZeros", .etcFile = std::string(32, '0') + "\n"},
        BadMachineIdCase{.name = "Uninitialized", .etcFile = "uninitialized\n"},
        BadMachineIdCase{.name = "TooShort", .etcFile = std::string(kMachineA).substr(1) + "\n"},
        BadMachineIdCase{.name = "TooLong", .etcFile = std::string(kMachineA) + "0\n"},
        BadMachineIdCase{.name = "NotHex", .etcFile = "5b4f4c1d2e3a49788c0d1e2f3a4b5c6g\n"},
        BadMachineIdCase{.name = "TwoLineFeeds", .etcFile = std::string(kMachineA) + "\n\n"},
        BadMachineIdCase{.name = "CarriageReturn", .etcFile = std::string(kMachineA) + "\r\n"},
        BadMachineIdCase{.name = "LeadingBlank", .etcFile = " " + std::string(kMachineA) + "\n"},
        BadMachineIdCase{.name = "UuidForm", .etcFile = "5b4f4c1d-2e3a-4978-8c0d-1e2f3a4b5c6d\n"},
        BadMachineIdCase{.name = "Huge", .etcFile = std::string(100000, 'a')}),
    testing::CaseName());

// Both files are usable and name different machines, so the id tells which one was read.
TEST_F(DeviceFilesTest, EtcMachineIdWinsOverTheDBusCopy) {
    write(paths_.machineId, std::string(kMachineA) + "\n");
    write(paths_.dbusMachineId, std::string(kMachineB) + "\n");
    EXPECT_EQ(idText(), kMachineAOrgExample);
}

// The path exists but holds no readable text. With no D-Bus copy written, the result has to be an
// absent identifier and not an exception.
TEST_F(DeviceFilesTest, DirectoryInPlaceOfMachineIdIsUnusable) {
    std::filesystem::create_directory(paths_.machineId);
    EXPECT_EQ(idText(), std::nullopt);
}

// The machine id is good here, so the absent vendor is the only possible cause of the missing
// identifier.
TEST_F(DeviceFilesTest, NoVendorGivesNoIdentifier) {
    write(paths_.machineId, std::string(kMachineA) + "\n");
    EXPECT_EQ(idText(std::nullopt), std::nullopt);
}

// ---- Identifier: vendor scope ----

TEST_F(DeviceFilesTest, AppsOfOneVendorShareTheIdAndOtherVendorsDiffer) {
    write(paths_.machineId, std::string(kMachineA) + "\n");
    const std::optional<std::string> app1 = idText(vendorOf("com.example.app1", "tool"));
    const std::optional<std::string> app2 = idText(vendorOf("com.example.app2", "tool"));
    const std::optional<std::string> other = idText(vendorOf("org.example.app1", "tool"));
    // All three must be present before they are dereferenced below. Comparing the optionals alone
    // would also pass if app1 and app2 were both absent.
    ASSERT_TRUE(app1 && app2 && other);
    EXPECT_EQ(*app1, *app2);
    EXPECT_EQ(*app1, kMachineAComExample);
    EXPECT_NE(*app1, *other);
    EXPECT_EQ(*other, kMachineAOrgExample);
}

// The three optionals keep an absent text apart from an empty one, a difference on which
// vendorOf's choice between identifier and executable turns.
struct VendorCase {
    const char* name;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> executableName;
    std::optional<std::string> expected;
};

// vendorOf works on its two arguments alone, so no fixture files are needed.
class VendorTest : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VendorTest, DropsTheLastComponent) {
    EXPECT_EQ(vendorOf(GetParam().bundleIdentifier, GetParam().executableName),
              GetParam().expected);
}

// The text before the last dot is the vendor: com.example.app1 gives com.example, and .app gives
// an empty text. Without a dot the whole text is taken. The executable name steps in only for an
// absent identifier; an empty one gives an empty vendor although the executable is tool.
INSTANTIATE_TEST_SUITE_P(Cases, VendorTest,
                         ::testing::Values(VendorCase{.name = "ThreeParts",
                                                      .bundleIdentifier = "com.example.app1",
                                                      .executableName = "tool",
                                                      .expected = "com.example"},
                                           VendorCase{.name = "TwoParts",
                                                      .bundleIdentifier = "example.app",
                                                      .executableName = "tool",
                                                      .expected = "example"},
                                           VendorCase{.name = "NoDot",
                                                      .bundleIdentifier = "example",
                                                      .executableName = "tool",
                                                      .expected = "example"},
                                           VendorCase{.name = "TrailingDot",
                                                      .bundleIdentifier = "com.example.",
                                                      .executableName = "tool",
                                                      .expected = "com.example"},
                                           VendorCase{.name = "LeadingDotOnly",
                                                      .bundleIdentifier = ".app",
                                                      .executableName = "tool",
                                                      .expected = ""},
                                           VendorCase{.name = "EmptyIdentifier",
                                                      .bundleIdentifier = "",
                                                      .executableName = "tool",
                                                      .expected = ""},
                                           VendorCase{.name = "NoIdentifier",
                                                      .bundleIdentifier = std::nullopt,
                                                      .executableName = "tool",
                                                      .expected = "tool"},
                                           VendorCase{.name = "NothingAtAll",
                                                      .bundleIdentifier = std::nullopt,
                                                      .executableName = std::nullopt,
                                                      .expected = std::nullopt}),
                         testing::CaseName());

// The running app's vendor comes from the main bundle, else the executable.
TEST(MainBundleVendorTest, UsesTheBundleIdentifierElseTheExecutableName) {
    // The test keeps its own pointer to the bundle that the service hands out, so changing the
    // identifier below takes effect without installing the services again.
    auto bundle = std::make_shared<testing::FakeBundle>();
    platform::Services services;
    services.mainBundle = [bundle] { return bundle; };
    platform::ScopedServicesOverride installed(services);

    bundle->identifier = "org.example.tool";
    EXPECT_EQ(platform::linux_impl::mainBundleVendor(platform::mainBundle().get()), "org.example");
    // With the identifier gone the executable name is used. It has no dot, so it is taken whole.
    bundle->identifier = std::nullopt;
    EXPECT_EQ(platform::linux_impl::mainBundleVendor(platform::mainBundle().get()),
              "linux_device_test");
}

// The production device on this machine, through the report, agrees with
// systemd's own derivation.
TEST(SystemMachineIdTest, ReportMatchesSystemdId128) {
    auto bundle = std::make_shared<testing::FakeBundle>();
    // vendorOf cuts this to com.example, the text whose hash kComExampleAppId holds. The two have
    // to change together, or systemd would be asked about another vendor.
    bundle->identifier = "com.example.app1";
    platform::Services services;
    services.mainBundle = [bundle] { return bundle; };
    platform::ScopedServicesOverride installed(services);

    std::optional<platform::UUID> id =
        platform::linux_impl::makeDevice(platform::mainBundle())->identifierForVendor();
    // Not every machine or container has a usable id, and this test reads the real files, so an
    // absent id is a skip and not a failure.
    if (!id) {
        GTEST_SKIP() << "this machine has no usable machine id";
    }
    // systemd-id128 takes the application as 32 hex digits, not as a name, hence the precomputed
    // hash. With --uuid it prints the hyphenated form, and its error messages are dropped because
    // the exit status below tells enough.
    const std::string command = std::string("systemd-id128 machine-id --app-specific=") +
                                kComExampleAppId + " --uuid 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        // The pipe is read to its end first, so the command can finish normally. A nonzero status
        // also covers a missing program, which the shell reports as 127, and then there is nothing
        // to compare with.
        if (::pclose(pipe) != 0) {
            GTEST_SKIP() << "systemd-id128 is not available or has no machine id";
        }
    } else {
        GTEST_SKIP() << "cannot run systemd-id128";
    }
    // Drops the line feed that the command prints. The check for empty comes first because back()
    // on an empty string is undefined.
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) {
        output.pop_back();
    }
    // systemd prints lower-case digits while UUIDString gives upper case, so the case is evened
    // out before comparing.
    EXPECT_EQ(id->UUIDString(), upper(output));

    // The services override is still in force, so the report is built for the same fake bundle and
    // must carry the same id.
    auto report = download_check::getDownloadReport();
    auto deviceId = testing::textOf(report.at(download_check::kDeviceIdKey));
    ASSERT_TRUE(deviceId.has_value());
    EXPECT_EQ(*deviceId, upper(output));
    expectIdForm(*deviceId);
}

// ---- Device name ----

struct NameCase {
    const char* name;
    std::optional<std::string> machineInfo;  // nothing: no file
    std::optional<std::string> expected;     // nothing: the host name
};

class NameTest : public DeviceFilesTest, public ::testing::WithParamInterface<NameCase> {};

// The vendor has no bearing on the name, so the default device will do. value_or evaluates its
// argument even when it is not used, so hostName() runs, with its own check, in every case.
TEST_P(NameTest, PrettyHostnameElseHostName) {
    if (GetParam().machineInfo) {
        write(paths_.machineInfo, *GetParam().machineInfo);
    }
    EXPECT_EQ(device().name(), GetParam().expected.value_or(hostName()));
}

// Quotes are removed but the text inside them is kept as it is, blanks included. An empty name
// counts as none. A text that is not valid UTF-8 is dropped whole and not repaired: E9 alone
// starts a sequence that is never completed, and ED A0 80 would encode the surrogate U+D800, which
// UTF-8 forbids.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameTest,
    ::testing::Values(
        NameCase{.name = "NoFile", .machineInfo = std::nullopt, .expected = std::nullopt},
        NameCase{.name = "Pretty",
                 .machineInfo = "PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n",
                 .expected = "Anna's Laptop"},
        NameCase{.name = "PrettyUnchanged",
                 .machineInfo = "PRETTY_HOSTNAME=' Kitchen PC '\n",
                 .expected = " Kitchen PC "},
        NameCase{.name = "PrettyUtf8",
                 .machineInfo = "PRETTY_HOSTNAME=\"J\xC3\xBCrgen\xE2\x80\x99s PC\"\n",
                 .expected = "J\xC3\xBCrgen\xE2\x80\x99s PC"},
        NameCase{.name = "PrettyEmpty",
                 .machineInfo = "PRETTY_HOSTNAME=\"\"\n",
                 .expected = std::nullopt},
        NameCase{
            .name = "PrettyMissing", .machineInfo = "CHASSIS=desktop\n", .expected = std::nullopt},
        NameCase{.name = "PrettyCommentedOut",
                 .machineInfo = "#PRETTY_HOSTNAME=Old\n",
                 .expected = std::nullopt},
        NameCase{.name = "PrettyNotUtf8",
                 .machineInfo = "PRETTY_HOSTNAME=\"Caf\xE9\"\n",
                 .expected = std::nullopt},
        NameCase{.name = "PrettySurrogate",
                 .machineInfo = "PRETTY_HOSTNAME=\"\xED\xA0\x80\"\n",
                 .expected = std::nullopt},
        NameCase{.name = "LaterDuplicateWins",
                 .machineInfo = "PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n",
                 .expected = "Second"}),
    testing::CaseName());

// ---- System version ----

struct VersionCase {
    const char* name;
    std::optional<std::string> etcOsRelease;     // nothing: no file
    std::optional<std::string> usrLibOsRelease;  // nothing: no file
    std::optional<std::string> expected;         // nothing: the kernel release
};

class SystemVersionTest : public DeviceFilesTest,
                          public ::testing::WithParamInterface<VersionCase> {};

// The first file that exists decides, even if it has no version to give. The second file is
// consulted only when the first is absent, and the kernel release stands in when the deciding file
// yields nothing.
TEST_P(SystemVersionTest, VersionIdOfTheFirstExistingOsRelease) {
    if (GetParam().etcOsRelease) {
        write(paths_.osRelease, *GetParam().etcOsRelease);
    }
    if (GetParam().usrLibOsRelease) {
        write(paths_.usrLibOsRelease, *GetParam().usrLibOsRelease);
    }
    EXPECT_EQ(device().systemVersion(), GetParam().expected.value_or(kernelRelease()));
}

// Several cases put VERSION_ID=13 in the second file as a marker: if 13 came out, the search would
// have gone past a first file that exists. In Overlong, C0 AF is a two-byte spelling of the slash,
// 0x2F, which UTF-8 does not allow.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemVersionTest,
    ::testing::Values(VersionCase{.name = "Etc",
                                  .etcOsRelease = "NAME=Debian\nVERSION_ID=\"12\"\n",
                                  .usrLibOsRelease = std::nullopt,
                                  .expected = "12"},
                      VersionCase{.name = "EtcBeforeUsrLib",
                                  .etcOsRelease = "VERSION_ID=12\n",
                                  .usrLibOsRelease = "VERSION_ID=13\n",
                                  .expected = "12"},
                      VersionCase{.name = "UsrLibWhenNoEtc",
                                  .etcOsRelease = std::nullopt,
                                  .usrLibOsRelease = "VERSION_ID='40'\n",
                                  .expected = "40"},
                      VersionCase{.name = "EtcWithoutVersionHidesUsrLib",
                                  .etcOsRelease = "NAME=Arch\n",
                                  .usrLibOsRelease = "VERSION_ID=13\n",
                                  .expected = std::nullopt},
                      VersionCase{.name = "EtcEmptyHidesUsrLib",
                                  .etcOsRelease = "",
                                  .usrLibOsRelease = "VERSION_ID=13\n",
                                  .expected = std::nullopt},
                      VersionCase{.name = "EmptyVersionId",
                                  .etcOsRelease = "VERSION_ID=\"\"\n",
                                  .usrLibOsRelease = std::nullopt,
                                  .expected = std::nullopt},
                      VersionCase{.name = "NotUtf8",
                                  .etcOsRelease = "VERSION_ID=\"1\xFF\"\n",
                                  .usrLibOsRelease = "VERSION_ID=13\n",
                                  .expected = std::nullopt},
                      VersionCase{.name = "Overlong",
                                  .etcOsRelease = "VERSION_ID=\"\xC0\xAF\"\n",
                                  .usrLibOsRelease = std::nullopt,
                                  .expected = std::nullopt},
                      VersionCase{.name = "Neither",
                                  .etcOsRelease = std::nullopt,
                                  .usrLibOsRelease = std::nullopt,
                                  .expected = std::nullopt},
                      VersionCase{.name = "TextUnchanged",
                                  .etcOsRelease = "VERSION_ID=\" 24.04 LTS\"\n",
                                  .usrLibOsRelease = std::nullopt,
                                  .expected = " 24.04 LTS"}),
    testing::CaseName());

// A dangling link does not make a file exist; a directory does.
TEST_F(DeviceFilesTest, DanglingEtcLinkFallsBackToUsrLib) {
    // The link's target is never created, so an existence check that follows links reports nothing
    // there, although the link itself is in the folder.
    std::filesystem::create_symlink(dir_ / "nowhere", paths_.osRelease);
    write(paths_.usrLibOsRelease, "VERSION_ID=40\n");
    EXPECT_EQ(device().systemVersion(), "40");
}

TEST_F(DeviceFilesTest, UnreadableEtcEntryHidesUsrLib) {
    // Unlike the dangling link, a directory does exist at this path, so it is the entry that
    // decides. It gives no version, and the result is the kernel release and not the 40 of the
    // second file.
    std::filesystem::create_directory(paths_.osRelease);
    write(paths_.usrLibOsRelease, "VERSION_ID=40\n");
    EXPECT_EQ(device().systemVersion(), kernelRelease());
}

}  // namespace
}  // namespace quillfern
