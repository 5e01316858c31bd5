// The user defaults file against changes by others, links and obstacles,
// keys of every kind, threads, and where the standard file lives.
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
#include "support/file_modes.h"
#include "support/plist_entries.h"

namespace quillfern::store_test {
namespace {

using testing::PrintTo;

using platform::plist_impl::defaultsDomain;
using platform::plist_impl::FileUserDefaults;
using platform::plist_impl::standardDefaultsPath;

// ---- changes by someone else

enum class Edit { removeEntry, setFalse, setFalseInPlace, setTrueInPlace, deleteFile, corrupt };

// A case must flip the value of "k". The test has one expectation, expectedAfter, and asserts its
// opposite before the edit, so a case whose value stayed the same would fail at the first read.
struct ExternalEditCase {
    const char* name;
    // The XML element stored under "k" at the start. "<true/>" and "<integer>1</integer>" are both
    // expected to read as true, and "<integer>0</integer>" as false.
    std::string initialValue;
    Edit edit;
    bool expectedAfter;
};

// Changes the file the way another program would, without going through the FileUserDefaults under
// test, which therefore has to find out from the file itself. The edits cover a new file renamed
// over the path, the same inode with new bytes, and no file at all.
void applyEdit(const std::filesystem::path& file, Edit edit) {
    switch (edit) {
        case Edit::removeEntry:
            // The result is still a valid dictionary, only without "k", so the expected false
            // comes from a missing key and not from a file that cannot be read.
            replaceAtomically(file, dictWith("<key>other</key><true/>"));
            break;
        case Edit::setFalse:
            replaceAtomically(file, dictWith("<key>k</key><false/>"));
            break;
        case Edit::setFalseInPlace:  // same size, same inode
            // Relies on the case starting with "<integer>1</integer>": "1" and "0" take one byte
            // each, so neither size nor inode gives the change away. With "<true/>" and "<false/>"
            // the length would differ by one byte and the case would be easier to notice.
            overwriteInPlace(file, dictWith("<key>k</key><integer>0</integer>"));
            break;
        case Edit::setTrueInPlace:
            overwriteInPlace(file, dictWith("<key>k</key><integer>1</integer>"));
            break;
        case Edit::deleteFile:
            std::filesystem::remove(file);
            break;
        case Edit::corrupt:
            // The path still exists and can be read, but its content is no property list. The
            // value read earlier must not be kept in its place.
            overwriteInPlace(file, "garbage");
            break;
    }
}

class ExternalEditTest : public ::testing::TestWithParam<ExternalEditCase> {};

// Writes the file, reads it until the object knows it, edits it behind the object's back and reads
// again. All of this happens at once, so the edit can fall within the same tick of a coarse file
// timestamp as the first write. The test with the settled file below covers the opposite timing.
TEST_P(ExternalEditTest, SeenByTheNextRead) {
    ScratchDir dir;
    const auto file = dir / "d.plist";
    writeFile(file, dictWith("<key>k</key>" + GetParam().initialValue));
    FileUserDefaults defaults{file};
    ASSERT_EQ(defaults.boolForKey("k"), !GetParam().expectedAfter);
    // The repeated read matters: by now the object has already loaded the file once, so if it
    // answers from memory, this is where that starts, and the edit then meets an object with a
    // remembered value.
    ASSERT_EQ(defaults.boolForKey("k"), !GetParam().expectedAfter);
    applyEdit(file, GetParam().edit);
    EXPECT_EQ(defaults.boolForKey("k"), GetParam().expectedAfter);
}

// SetTrueInPlace is the only case that goes from false to true. Without it, an object that simply
// answered false after each change would pass the whole table.
INSTANTIATE_TEST_SUITE_P(Edits, ExternalEditTest,
                         ::testing::Values(ExternalEditCase{.name = "EntryRemoved",
                                                            .initialValue = "<true/>",
                                                            .edit = Edit::removeEntry,
                                                            .expectedAfter = false},
                                           ExternalEditCase{.name = "SetFalse",
                                                            .initialValue = "<true/>",
                                                            .edit = Edit::setFalse,
                                                            .expectedAfter = false},
                                           ExternalEditCase{.name = "SetFalseInPlace",
                                                            .initialValue = "<integer>1</integer>",
                                                            .edit = Edit::setFalseInPlace,
                                                            .expectedAfter = false},
                                           ExternalEditCase{.name = "SetTrueInPlace",
                                                            .initialValue = "<integer>0</integer>",
                                                            .edit = Edit::setTrueInPlace,
                                                            .expectedAfter = true},
                                           ExternalEditCase{.name = "FileDeleted",
                                                            .initialValue = "<true/>",
                                                            .edit = Edit::deleteFile,
                                                            .expectedAfter = false},
                                           ExternalEditCase{.name = "Corrupted",
                                                            .initialValue = "<true/>",
                                                            .edit = Edit::corrupt,
                                                            .expectedAfter = false}),
                         testing::CaseName());

TEST(UserDefaultsExternalEdit, SeenAfterTheFileHasSettled) {
    // A file left alone for a while is read from memory; a later change by
    // someone else must still be seen, in place or by replacement.
    ScratchDir dir;
    const auto file = dir / "d.plist";
    writeFile(file, dictWith("<key>k</key><integer>1</integer>"));
    // Longer than one second, so the file's modification time is clearly in the past when the
    // object first reads it, even where timestamps have whole-second resolution. The object is
    // made after the wait for the same reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    FileUserDefaults defaults{file};
    ASSERT_TRUE(defaults.boolForKey("k"));
    ASSERT_TRUE(defaults.boolForKey("k"));
    // Only one digit changes, so size and inode stay as they were. An object that now answers from
    // memory has little more than the file's timestamps to go by.
    overwriteInPlace(file, dictWith("<key>k</key><integer>0</integer>"));
    EXPECT_FALSE(defaults.boolForKey("k"));

    // The edit above made the file fresh again, so it has to settle a second time before the
    // replacement is tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_FALSE(defaults.boolForKey("k"));
    // This time the inode changes as well, and the value goes from an integer to a boolean
    // element, so the second round differs from the first in both the kind of edit and the
    // direction.
    replaceAtomically(file, dictWith("<key>k</key><true/>"));
    EXPECT_TRUE(defaults.boolForKey("k"));
}

// ---- links and things in the way

TEST(UserDefaultsLinks, WriteReplacesALinkAndLeavesItsTargetAlone) {
    // The link is followed for reading but not for writing. The first read goes through it to the
    // target's entry, while the write puts a regular file at d.plist in the link's place. The new
    // file must hold the entries found through the link as well as the new one, or a user with a
    // linked file would lose settings at the first write.
    ScratchDir dir;
    // Kept in a variable so that the target can be compared byte for byte at the end; a rewrite
    // with the same entries but other formatting would fail too.
    const std::string target = dictWith("<key>fromTarget</key><true/>");
    writeFile(dir / "target.plist", target);
    std::filesystem::create_symlink(dir / "target.plist", dir / "d.plist");

    FileUserDefaults defaults{dir / "d.plist"};
    EXPECT_TRUE(defaults.boolForKey("fromTarget"));  // read through the link
    defaults.setBool(true, "k");
    EXPECT_TRUE(defaults.synchronize());

    EXPECT_FALSE(std::filesystem::is_symlink(dir / "d.plist"));
    EXPECT_EQ(readFile(dir / "target.plist"), target);
    ParsedPlist now = parsePlistFile(dir / "d.plist");
    EXPECT_EQ(now.entries.count("k"), 1u);
    EXPECT_EQ(now.entries.count("fromTarget"), 1u);  // its entries are kept
}

// Here the link leads to text that cannot be parsed, so there are no entries to carry over. The
// write must still succeed by replacing the link, with the text file left as it was.
TEST(UserDefaultsLinks, LinkToAFileThatIsNotAPropertyListIsNotWrittenThrough) {
    ScratchDir dir;
    writeFile(dir / "precious.txt", "some other file\n");
    std::filesystem::create_symlink(dir / "precious.txt", dir / "d.plist");
    FileUserDefaults defaults{dir / "d.plist"};
    defaults.setBool(true, "k");
    EXPECT_EQ(readFile(dir / "precious.txt"), "some other file\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "d.plist"));
    // A second object reads from disk while the first is still alive and synchronize() has not
    // been called, so setBool alone must have stored the value.
    EXPECT_TRUE(FileUserDefaults{dir / "d.plist"}.boolForKey("k"));
}

// The store's lock file is the defaults path with ".lock" appended. Here that name is a dangling
// link, and opening it with creation allowed would make the file "elsewhere" if links were
// followed. The write is expected to give up instead: no lock means no write, so d.plist does not
// appear either.
TEST(UserDefaultsLinks, LockFileLinkIsNotFollowed) {
    ScratchDir dir;
    std::filesystem::create_symlink(dir / "elsewhere", dir / "d.plist.lock");
    FileUserDefaults defaults{dir / "d.plist"};
    defaults.setBool(true, "k");
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
    EXPECT_FALSE(std::filesystem::exists(dir / "d.plist"));
}

// What stands between the object and its file. The first two hold for every user, since they come
// from the kind of file in the way; the last two depend on permission bits, which a privileged
// process may pass over.
enum class Obstacle { folderAtPath, fileAsParentFolder, readOnlyFolder, unreadableFile };

struct ObstacleCase {
    const char* name;
    Obstacle obstacle;
    bool needsFileModes;  // only file modes make the obstacle
};

class WriteFailureTest : public ::testing::TestWithParam<ObstacleCase> {};

// One test body for all obstacles: set up the obstacle, try to store "k", then compare what the
// writing object says with what a new object finds on disk. Failure is reported only through
// synchronize(), as setBool gives no result that is looked at here.
TEST_P(WriteFailureTest, FailsQuietlyAndChangesNothing) {
    const testing::FileModesBind modes;
    // Must come before the obstacle is built: if modes do not bind this process, the write would
    // succeed and the expectations below would fail for no fault of the store.
    if (GetParam().needsFileModes && !modes.active()) {
        GTEST_SKIP() << "file modes do not stop this process";
    }
    ScratchDir dir;
    std::filesystem::path file = dir / "d.plist";
    switch (GetParam().obstacle) {
        case Obstacle::folderAtPath:
            // A regular file can neither be opened for writing at a directory's path nor be
            // renamed over it.
            std::filesystem::create_directory(file);
            break;
        case Obstacle::fileAsParentFolder:
            writeFile(dir / "plain", "x");
            // The parent "sub" does not exist and cannot be created, because "plain" is a regular
            // file and not a folder. Creating missing parents therefore fails before there is a
            // place to write to.
            file = dir / "plain" / "sub" / "d.plist";
            break;
        case Obstacle::readOnlyFolder:
            std::filesystem::create_directory(dir / "ro");
            // Mode 0500 leaves reading and searching but no writing, so no new name can be made in
            // the folder, whether for the plist, its lock or a temporary file.
            file = dir / "ro" / "d.plist";
            ::chmod((dir / "ro").c_str(), 0500);
            break;
        case Obstacle::unreadableFile:
            // Mode 0200 makes the file writable but not readable, and its folder stays writable,
            // so replacing the file would be possible. Doing so would drop "x", which the store
            // could not read. It must refuse the write instead.
            writeFile(file, dictWith("<key>x</key><true/>"));
            ::chmod(file.c_str(), 0200);
            break;
    }
    FileUserDefaults defaults{file};
    defaults.setBool(true, "k");
    EXPECT_FALSE(defaults.synchronize());
    // This object still holds the value it could not write; others read false.
    EXPECT_TRUE(defaults.boolForKey("k"));
    // A new object has nothing in memory, so its answer shows what reached the disk. The same key
    // thus reads true in the writing object and false in this one.
    EXPECT_FALSE(FileUserDefaults{file}.boolForKey("k"));
    // The mode has to be widened before the file can be parsed here. One entry means both that "x"
    // survived and that "k" was not added.
    if (GetParam().obstacle == Obstacle::unreadableFile) {
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(parsePlistFile(file).entries.size(), 1u);  // its entry was not lost
    }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, WriteFailureTest,
                         ::testing::Values(ObstacleCase{.name = "FolderAtPath",
                                                        .obstacle = Obstacle::folderAtPath,
                                                        .needsFileModes = false},
                                           ObstacleCase{.name = "FileAsParentFolder",
                                                        .obstacle = Obstacle::fileAsParentFolder,
                                                        .needsFileModes = false},
                                           ObstacleCase{.name = "ReadOnlyFolder",
                                                        .obstacle = Obstacle::readOnlyFolder,
                                                        .needsFileModes = true},
                                           ObstacleCase{.name = "UnreadableFile",
                                                        .obstacle = Obstacle::unreadableFile,
                                                        .needsFileModes = true}),
                         testing::CaseName());

// A value that could not be written stays pending in the object. The second synchronize() stores
// it without another setBool, so a caller may retry later and need not remember what failed.
TEST(UserDefaultsWrite, FailedWriteIsRetriedBySynchronize) {
    ScratchDir dir;
    writeFile(dir / "plain", "x");
    FileUserDefaults defaults{dir / "plain" / "d.plist"};
    defaults.setBool(true, "k");
    EXPECT_FALSE(defaults.synchronize());

    // After this nothing called "plain" exists, so the retry also has to create that folder before
    // it can write d.plist into it.
    std::filesystem::remove(dir / "plain");  // the way is clear again
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_TRUE(FileUserDefaults{dir / "plain" / "d.plist"}.boolForKey("k"));
}

// Differs from a failed write: an object with a path keeps the value it could not store and reads
// it back as true, whereas one without a path reads false even for a key it was just given.
TEST(UserDefaultsWrite, NoPathReadsFalseAndWritesNothing) {
    FileUserDefaults defaults{std::nullopt};
    defaults.setBool(true, "k");
    EXPECT_FALSE(defaults.boolForKey("k"));
    EXPECT_FALSE(defaults.synchronize());
}

// ---- keys

enum class KeyOutcome { xml, binary, refused };

// The outcome names the format the file ends up in once the key is stored, or that the key is left
// out. The key is a std::string because one case holds a NUL, which would end a C string.
struct KeyCase {
    const char* name;
    std::string key;
    KeyOutcome outcome;
};

class KeyTest : public ::testing::TestWithParam<KeyCase> {};

// Stores the key under test and then an ordinary one, and checks through a second object and
// through the raw bytes. A key that is changed on the way, for example by dropping a character,
// would not be found again under its exact spelling.
TEST_P(KeyTest, StoredExactlyOrRefusedWithoutHarm) {
    const bool storable = GetParam().outcome != KeyOutcome::refused;
    ScratchDir dir;
    FileUserDefaults defaults{dir / "d.plist"};
    // The difficult key goes first, so that the write of "plain" happens with any trouble it
    // caused already in the object.
    defaults.setBool(true, GetParam().key);
    defaults.setBool(true, "plain");
    EXPECT_TRUE(defaults.synchronize());  // a refused key never blocks other writes

    FileUserDefaults reader{dir / "d.plist"};
    EXPECT_TRUE(reader.boolForKey("plain"));
    EXPECT_EQ(reader.boolForKey(GetParam().key), storable);
    const std::string bytes = readFile(dir / "d.plist");
    // The format applies to the whole file: one key that XML cannot carry makes the file binary,
    // with "plain" in it as well. For a refused key only "plain" is stored, so the file is
    // expected to stay XML.
    EXPECT_EQ(testing::isBinaryPropertyList(bytes), GetParam().outcome == KeyOutcome::binary);
    auto entries = testing::exactEntriesOf(bytes);
    ASSERT_TRUE(entries.has_value());
    // Two entries are the key and "plain"; one is "plain" alone. The count also catches a refused
    // key that was stored under some altered name, which the lookup above would miss.
    EXPECT_EQ(entries->size(), storable ? 2u : 1u);
}

// XML 1.0 allows a tab but not the characters 0x01 and 0x1b, and a literal carriage return is read
// back as a line feed, so those three keys need the binary format. The byte 0xff does not occur in
// UTF-8. In ControlCharacter the literal is split because "\x01b" would be read as a single hex
// escape; in EmbeddedNul the length 3 is needed, as the constructor would otherwise stop at the
// NUL and give "a".
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTest,
    ::testing::Values(
        KeyCase{.name = "MarkupCharacters", .key = "a<b>&c\"d'e", .outcome = KeyOutcome::xml},
        KeyCase{
            .name = "Unicode", .key = "org.exämple.应用AppLaunched", .outcome = KeyOutcome::xml},
        KeyCase{.name = "Empty", .key = "", .outcome = KeyOutcome::xml},
        KeyCase{.name = "Tab", .key = "a\tb", .outcome = KeyOutcome::xml},
        KeyCase{.name = "ControlCharacter",
                .key = "a\x01"
                       "b",
                .outcome = KeyOutcome::binary},
        KeyCase{
            .name = "Escape", .key = "org.ex\x1b[31mAppLaunched", .outcome = KeyOutcome::binary},
        KeyCase{.name = "CarriageReturn", .key = "a\rb", .outcome = KeyOutcome::binary},
        KeyCase{
            .name = "EmbeddedNul", .key = std::string("a\0b", 3), .outcome = KeyOutcome::refused},
        KeyCase{.name = "NotUtf8", .key = "a\xff", .outcome = KeyOutcome::refused}),
    testing::CaseName());

// ---- threads

TEST(UserDefaultsThreads, ManyThreadsWritingAndReadingLoseNothing) {
    // All threads share one object, and each uses its own keys, "t0-0" to "t5-29". No write
    // overwrites another, so each key that is missing at the end is a lost update.
    ScratchDir dir;
    FileUserDefaults defaults{dir / "d.plist"};
    constexpr int kThreads = 6;
    constexpr int kKeys = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The object is captured by reference because it is the shared one; t is captured by value
        // because the loop changes it while the threads are starting.
        threads.emplace_back([&defaults, t] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
                defaults.setBool(true, key);
                // Checked while other threads are writing: a thread must see its own write at
                // once, even if the file was replaced by someone else's write in between.
                EXPECT_TRUE(defaults.boolForKey(key));
            }
            EXPECT_TRUE(defaults.synchronize());
        });
    }
    // Joining comes before the file is examined, so that no write is still under way, and before
    // the object and the vector go out of scope; destroying a thread that is still joinable ends
    // the process.
    for (auto& thread : threads) {
        thread.join();
    }
    // Read with libplist rather than through the object, so values that exist only in memory do
    // not count. 6 threads with 30 keys each must give 180 entries.
    ParsedPlist stored = parsePlistFile(dir / "d.plist");
    EXPECT_EQ(stored.entries.size(), static_cast<std::size_t>(kThreads * kKeys));
}

// ---- where the standard defaults live

struct PathCase {
    const char* name;
    std::optional<std::string> bundleIdentifier;
    std::string executableName;
    // Stands for an environment variable: nullptr means unset, and "" means set but empty. Both
    // occur in the table for this field and for home, and both are expected to be passed over.
    const char* xdgConfigHome;
    const char* home;
    // Nothing here means that there is no file for the standard defaults, as when neither a usable
    // name nor a usable folder is found.
    std::optional<std::string> expected;
    const char* accountHome = nullptr;  // the passwd entry's home folder
};

class StandardPathTest : public ::testing::TestWithParam<PathCase> {};

// The folders are passed as arguments and not read from the environment, so the cases do not
// depend on the machine or on each other. The name of the file is settled first, then its folder;
// if either step gives nothing, path stays empty.
TEST_P(StandardPathTest, Path) {
    const PathCase& c = GetParam();
    std::optional<std::string> path;
    if (auto domain = defaultsDomain(c.bundleIdentifier, c.executableName)) {
        if (auto p = standardDefaultsPath(*domain, c.xdgConfigHome, c.home, c.accountHome)) {
            path = p->string();
        }
    }
    EXPECT_EQ(path, c.expected);
}

// The folder is xdgConfigHome if absolute, else ".config" under home if that is absolute, else
// ".config" under accountHome. XdgRelativeIgnored, for example, skips "x/cfg" and gives
// "/h/.config/org.ex.A.plist". The file name is the identifier, or the executable's name when the
// identifier is absent, empty, ".." or contains a slash. Used as it stands, "../../etc/x" would
// lead from /h/.config to /etc/x.plist, outside the configuration folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, StandardPathTest,
    ::testing::Values(PathCase{.name = "XdgAbsolute",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = "/x/cfg",
                               .home = "/h",
                               .expected = "/x/cfg/org.ex.A.plist"},
                      PathCase{.name = "XdgRelativeIgnored",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = "x/cfg",
                               .home = "/h",
                               .expected = "/h/.config/org.ex.A.plist"},
                      PathCase{.name = "XdgEmptyIgnored",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = "",
                               .home = "/h",
                               .expected = "/h/.config/org.ex.A.plist"},
                      PathCase{.name = "XdgUnset",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "/h",
                               .expected = "/h/.config/org.ex.A.plist"},
                      PathCase{.name = "XdgWithoutHome",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = "/x/cfg",
                               .home = nullptr,
                               .expected = "/x/cfg/org.ex.A.plist"},
                      PathCase{.name = "NoIdentifier",
                               .bundleIdentifier = std::nullopt,
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "/h",
                               .expected = "/h/.config/app.plist"},
                      PathCase{.name = "EmptyIdentifier",
                               .bundleIdentifier = "",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "/h",
                               .expected = "/h/.config/app.plist"},
                      PathCase{.name = "IdentifierWithSlash",
                               .bundleIdentifier = "../../etc/x",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "/h",
                               .expected = "/h/.config/app.plist"},
                      PathCase{.name = "IdentifierDotDot",
                               .bundleIdentifier = "..",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "/h",
                               .expected = "/h/.config/app.plist"},
                      PathCase{.name = "NoHome",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = nullptr,
                               .expected = std::nullopt},
                      PathCase{.name = "RelativeHome",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "h",
                               .expected = std::nullopt},
                      PathCase{.name = "NoNameAtAll",
                               .bundleIdentifier = std::nullopt,
                               .executableName = "",
                               .xdgConfigHome = nullptr,
                               .home = "/h",
                               .expected = std::nullopt},
                      // Without a usable XDG_CONFIG_HOME or HOME, the account's home folder.
                      PathCase{.name = "NoHomeUsesTheAccount",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = nullptr,
                               .expected = "/acct/.config/org.ex.A.plist",
                               .accountHome = "/acct"},
                      PathCase{.name = "RelativeHomeUsesTheAccount",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "h",
                               .expected = "/acct/.config/org.ex.A.plist",
                               .accountHome = "/acct"},
                      PathCase{.name = "EmptyHomeUsesTheAccount",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "",
                               .expected = "/acct/.config/org.ex.A.plist",
                               .accountHome = "/acct"},
                      PathCase{.name = "RelativeXdgAndNoHomeUseTheAccount",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = "x/cfg",
                               .home = nullptr,
                               .expected = "/acct/.config/org.ex.A.plist",
                               .accountHome = "/acct"},
                      PathCase{.name = "HomeBeforeTheAccount",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "/h",
                               .expected = "/h/.config/org.ex.A.plist",
                               .accountHome = "/acct"},
                      PathCase{.name = "XdgBeforeTheAccount",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = "/x/cfg",
                               .home = nullptr,
                               .expected = "/x/cfg/org.ex.A.plist",
                               .accountHome = "/acct"},
                      PathCase{.name = "RelativeAccountHomeIgnored",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = nullptr,
                               .expected = std::nullopt,
                               .accountHome = "acct"},
                      PathCase{.name = "EmptyAccountHomeIgnored",
                               .bundleIdentifier = "org.ex.A",
                               .executableName = "app",
                               .xdgConfigHome = nullptr,
                               .home = "h",
                               .expected = std::nullopt,
                               .accountHome = ""}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::store_test
