// Defaults files as hosts and other programs leave them, on the road through
// the real session to the local HTTPS service and the real defaults file:
// the flag in the forms other code writes it in, files whose entries the XML
// form cannot hold exactly, and files of any size.
//
// A flag that reads as set sends nothing and is answered at once as already
// tracked. A tracked answer stores the flag so that a new process reads it
// as set, with every other entry of the file of the same kind and value as
// before. A file too large to be read sends nothing either: the handler gets
// the failure text and NSCocoaErrorDomain 263 at once, and the file is left
// as it was.
#include <quillfern/DownloadTracker.h>

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "faults/live_platform.h"
#include "platform/error.h"
#include "platform/plist/file_user_defaults.h"
#include "support/cases.h"
#include "support/plist_entries.h"
#include "support/plist_files.h"
#include "support/process.h"
#include "tracker/completion.h"

namespace quillfern::faults {
namespace {

using testing::PrintTo;

using platform::plist_impl::kMaxDefaultsFileSize;

// An XML file of the usual other entries with `extra` (key -> XML element).
std::string xmlWith(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> entries = otherEntries();
    for (const auto& [key, value] : extra) {
        entries.insert_or_assign(key, value);
    }
    return plistWith(entries);
}

// The binary form of xmlWith({}), with `add` run on its dictionary first.
std::string binaryWith(const std::function<void(plist_t)>& add) {
    const std::string xml = xmlWith({});
    plist_t root = nullptr;
    plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    add(root);
    std::string binary = testing::binaryPlistOf(root);
    plist_free(root);
    return binary;
}

// A data entry whose text makes the file larger than `size`.
std::string bulkOf(std::size_t size) {
    return "<data>" + std::string(size / 4 * 4 + 4, 'A') + "</data>";
}

enum class Expect { alreadyTracked, tracked, cannotTell };
enum class Form { xml, binary };

struct HostFileCase {
    const char* name;
    // The file's bytes, given the launch key.
    std::function<std::string(const std::string&)> file;
    Expect expect;
    Form written = Form::xml;  // when tracked
    std::optional<std::string> bundleIdentifier = std::nullopt;
    // Grown to this size (sparse) once written.
    std::optional<std::uint64_t> sparseSize = std::nullopt;
};

std::function<std::string(const std::string&)> flagAs(const std::string& element) {
    return [element](const std::string& key) { return xmlWith({{key, element}}); };
}

std::vector<HostFileCase> hostFileCases() {
    const auto plain = [](const std::string&) { return xmlWith({}); };
    return {
        // The flag as other code may have written it.
        {.name = "FlagAsTextYes",
         .file = flagAs("<string>YES</string>"),
         .expect = Expect::alreadyTracked},
        {.name = "FlagAsTextTrue",
         .file = flagAs("<string>true</string>"),
         .expect = Expect::alreadyTracked},
        {.name = "FlagAsTextOne",
         .file = flagAs("<string>1</string>"),
         .expect = Expect::alreadyTracked},
        {.name = "FlagAsRealOne",
         .file = flagAs("<real>1.0</real>"),
         .expect = Expect::alreadyTracked},
        {.name = "FlagAsRealHalf",
         .file = flagAs("<real>0.5</real>"),
         .expect = Expect::alreadyTracked},
        {.name = "FlagAsIntegerTwo",
         .file = flagAs("<integer>2</integer>"),
         .expect = Expect::alreadyTracked},
        {.name = "FlagAsTextNo", .file = flagAs("<string>NO</string>"), .expect = Expect::tracked},
        {.name = "FlagAsTextZero", .file = flagAs("<string>0</string>"), .expect = Expect::tracked},
        {.name = "FlagAsRealZero", .file = flagAs("<real>0.0</real>"), .expect = Expect::tracked},
        // Entries the XML form cannot hold exactly: the binary form keeps them.
        {.name = "XmlWithANegativeZero",
         .file =
             [](const std::string&) {
                 return xmlWith({{"Offset", "<real>-0.0</real>"}});
             },
         .expect = Expect::tracked,
         .written = Form::binary},
        {.name = "BinaryWithAFractionOfASecond",
         .file =
             [](const std::string&) {
                 return binaryWith([](plist_t dict) {
                     plist_dict_set_item(dict, "Opened", plist_new_date(700'000'000, 250'000));
                 });
             },
         .expect = Expect::tracked,
         .written = Form::binary},
        {.name = "BinaryWithAUid",
         .file =
             [](const std::string&) {
                 return binaryWith([](plist_t dict) {
                     plist_dict_set_item(dict, "Archived", plist_new_uid(12));
                 });
             },
         .expect = Expect::tracked,
         .written = Form::binary},
        {.name = "BinaryWithADateOutOfRange",
         .file =
             [](const std::string&) {
                 return testing::withDateMoved(binaryWith([](plist_t dict) {
                                                   plist_dict_set_item(dict, "Expires",
                                                                       plist_new_date(100, 0));
                                               }),
                                               100, 4e11);
             },
         .expect = Expect::tracked,
         .written = Form::binary},
        {.name = "BundleIdentifierWithAControlCharacter",
         .file = plain,
         .expect = Expect::tracked,
         .written = Form::binary,
         .bundleIdentifier = "org.example.faults\x01"},
        {.name = "BinaryAsItIs",
         .file = [](const std::string&) { return binaryWith([](plist_t) {}); },
         .expect = Expect::tracked,
         .written = Form::xml},
        // Files of any size.
        {.name = "FlagSetInAFileOver16MiB",
         .file =
             [](const std::string& key) {
                 return xmlWith({{key, "<true/>"}, {"Bulk", bulkOf(std::size_t{17} << 20)}});
             },
         .expect = Expect::alreadyTracked},
        {.name = "FlagClearInAFileOver16MiB",
         .file =
             [](const std::string&) {
                 return xmlWith({{"Bulk", bulkOf(std::size_t{17} << 20)}});
             },
         .expect = Expect::tracked},
        {.name = "FileBeyondTheSizeLimit",
         .file = flagAs("<true/>"),
         .expect = Expect::cannotTell,
         .written = Form::xml,
         .bundleIdentifier = std::nullopt,
         .sparseSize = std::uint64_t{kMaxDefaultsFileSize} + 1},
    };
}

struct FileStamp {
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    return {info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

class HostFileTest : public ::testing::TestWithParam<HostFileCase> {};

TEST_P(HostFileTest, AFlagThatIsSetSendsNothingAndATrackedAnswerIsStoredWithEveryEntry) {
    const HostFileCase& c = GetParam();
    LivePlatform live;
    if (c.bundleIdentifier) {
        live.bundle->identifier = c.bundleIdentifier;
    }
    const std::string key = *live.bundle->identifier + "AppLaunched";
    const std::string bytes = c.file(key);
    writeFile(live.defaultsPath, bytes);
    if (c.sparseSize) {
        ASSERT_EQ(::truncate(live.defaultsPath.c_str(), static_cast<off_t>(*c.sparseSize)), 0);
    }
    const FileStamp before = stampOf(live.defaultsPath);

    OutcomeLog log;
    DownloadTracker::sharedManager().logDownload(log.handler());
    const std::size_t answeredBeforeReturn = log.count();
    if (c.expect == Expect::tracked) {
        ASSERT_TRUE(log.waitFor(1));
    }
    ASSERT_TRUE(log.waitUntilReleased());
    ASSERT_EQ(log.callsPerHandler(), std::vector<int>{1});
    const Outcome outcome = log.outcomes()[0];

    switch (c.expect) {
        case Expect::alreadyTracked:
            EXPECT_EQ(answeredBeforeReturn, 1u);
            EXPECT_FALSE(outcome.resultPresent);
            ASSERT_NE(outcome.error, nullptr);
            EXPECT_EQ(outcome.error->domain(), "");
            EXPECT_EQ(outcome.error->code(), tracker::kAlreadyTrackedCode);
            break;
        case Expect::cannotTell:
            EXPECT_EQ(answeredBeforeReturn, 1u);
            EXPECT_EQ(outcome.text, tracker::kFailureMessage);
            ASSERT_NE(outcome.error, nullptr);
            EXPECT_EQ(outcome.error->domain(), platform::NSCocoaErrorDomain);
            EXPECT_EQ(outcome.error->code(), platform::NSFileReadTooLargeError);
            EXPECT_EQ(outcome.error->localizedDescription(), tracker::kDefaultsTooLargeDescription);
            break;
        case Expect::tracked:
            EXPECT_EQ(outcome.text, tracker::kSuccessMessage);
            EXPECT_EQ(outcome.error, nullptr);
            break;
    }
    EXPECT_EQ(live.service.requestCount(), c.expect == Expect::tracked ? 1u : 0u);
    if (c.expect != Expect::tracked) {
        EXPECT_EQ(outcome.thread, std::this_thread::get_id());
        EXPECT_EQ(stampOf(live.defaultsPath), before);
        return;
    }

    // A new process reads the flag as set.
    testing::ProcessResult read =
        testing::runProcess(STORE_FAULT_HELPER, {"read", live.defaultsPath, key});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "set\n");
    // Every other entry reads back with the same kind and value.
    const std::string now = readFile(live.defaultsPath);
    EXPECT_EQ(testing::isBinaryPropertyList(now), c.written == Form::binary);
    auto entriesNow = testing::exactEntriesOf(now);
    auto entriesBefore = testing::exactEntriesOf(bytes);
    ASSERT_TRUE(entriesNow.has_value());
    ASSERT_TRUE(entriesBefore.has_value());
    EXPECT_EQ(entriesNow->erase(key), 1u);
    entriesBefore->erase(key);
    EXPECT_EQ(entriesNow, entriesBefore);
}

INSTANTIATE_TEST_SUITE_P(Files, HostFileTest, ::testing::ValuesIn(hostFileCases()),
                         testing::CaseName());

}  // namespace
}  // namespace quillfern::faults
