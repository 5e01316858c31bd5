// The user defaults file and the main bundle across processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/plist/file_user_defaults.h"
#include "platform/plist/store_fixtures.h"
#include "support/cases.h"

namespace quillfern::store_test {
namespace {

using testing::PrintTo;

using platform::plist_impl::FileUserDefaults;

// Takes bare key and value elements, so a test spells out only the entries it cares about.
std::string dictWith(const std::string& entries) {
    return xmlPlist("<dict>" + entries + "</dict>");
}

TEST(StoreProcesses, FlagWrittenByOneProcessIsReadByAnother) {
    ScratchDir dir;
    const auto file = dir / "d.plist";

    HelperProcess writer({"set", file.string(), "fromChild", "1"});
    // The helper exits with 0 only when synchronize() reported success, so waiting here also
    // guarantees that the flag is stored before this process reads it.
    ASSERT_EQ(writer.wait(), 0);
    FileUserDefaults defaults{file};
    EXPECT_TRUE(defaults.boolForKey("fromChild"));

    defaults.setBool(true, "fromParent");
    // The flag has to be in the file before the reader starts, since the other process shares
    // nothing but that file.
    ASSERT_TRUE(defaults.synchronize());
    HelperProcess reader({"get", file.string(), "fromParent"});
    EXPECT_EQ(reader.readLine(), "1");
    EXPECT_EQ(reader.wait(), 0);
    HelperProcess absent({"get", file.string(), "neverSet"});
    EXPECT_EQ(absent.readLine(), "0");
    EXPECT_EQ(absent.wait(), 0);

    // Another process clearing the flag is seen by this object's next read.
    HelperProcess clearer({"set", file.string(), "fromChild", "0"});
    ASSERT_EQ(clearer.wait(), 0);
    // This is the same object that returned true for the key earlier. No reload is requested in
    // between, so the read itself has to notice the changed file.
    EXPECT_FALSE(defaults.boolForKey("fromChild"));
}

// Two helpers and this process write 200 + 200 + 20 different flags into one file. A writer that
// saved its own stale copy of the dictionary would wipe out keys stored by the others, or the
// host's entries.
TEST(StoreProcesses, ConcurrentWritersOfDifferentKeysLoseNothing) {
    ScratchDir dir;
    const auto file = dir / "d.plist";
    const std::string hostEntries =
        "<key>hostName</key><string>kept</string>"
        "<key>hostWhen</key><date>2021-06-01T12:00:00Z</date>"
        "<key>hostNested</key><dict><key>a</key><array><integer>1</integer></array></dict>";
    writeFile(file, dictWith(hostEntries));
    // Snapshot of the host's entries, taken before any flag is written, for the comparison at the
    // end.
    const ParsedPlist before = parsePlistFile(file);

    constexpr int kKeys = 200;
    const auto go = dir / "go";
    HelperProcess first({"many", file.string(), "first-", std::to_string(kKeys), go.string()});
    HelperProcess second({"many", file.string(), "second-", std::to_string(kKeys), go.string()});
    // Each helper prints "ready" and then polls for the `go` file. Waiting for both lines before
    // creating it means neither starts until the other is also at the gate.
    ASSERT_EQ(first.readLine(), "ready");
    ASSERT_EQ(second.readLine(), "ready");
    // Only the file's existence matters, so it can be empty. A helper that does not see it within
    // about two minutes exits with 4, which the checks on wait() would report.
    writeFile(go, "");
    // This process writes too, from its own object, at the same time.
    FileUserDefaults local{file};
    for (int i = 0; i < 20; ++i) {
        local.setBool(true, "local-" + std::to_string(i));
    }
    EXPECT_TRUE(local.synchronize());
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);

    ParsedPlist after = parsePlistFile(file);
    ASSERT_TRUE(after.dictionary);
    std::vector<std::string> missing;
    for (const char* prefix : {"first-", "second-"}) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = prefix + std::to_string(i);
            auto it = after.entries.find(key);
            // A key that is present with a value other than true counts as lost too.
            if (it == after.entries.end() || it->second != valueXml("<true/>")) {
                missing.push_back(key);
            }
            // Every checked key is removed, so that only entries the flags do not account for are
            // left for the last comparison.
            after.entries.erase(key);
        }
    }
    for (int i = 0; i < 20; ++i) {
        // Erasing by key returns the number of entries removed, so this checks for the flag and
        // takes it out in one step.
        if (after.entries.erase("local-" + std::to_string(i)) != 1) {
            missing.push_back("local-" + std::to_string(i));
        }
    }
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // vector.
    EXPECT_TRUE(missing.empty()) << missing.size() << " keys lost, first " << missing.front();
    // With the 420 flags taken out, exactly the three host entries must remain, the date and the
    // nested dictionary unchanged.
    EXPECT_EQ(after.entries, before.entries);
}

TEST(StoreProcesses, WriterKilledAtAnyMomentLeavesAFileThatParses) {
    ScratchDir dir;
    const auto file = dir / "d.plist";
    // A fixed seed gives the same sequence of delays in every run; the point at which the kill
    // lands still depends on scheduling.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 8000);
    // Grows over all rounds, so a key confirmed in round 0 is checked again after every later
    // kill.
    std::set<std::string> confirmed;

    for (int round = 0; round < 25; ++round) {
        // The round number is part of the prefix, giving keys such as "r3-0" and "r3-1". A key
        // lost in one round therefore cannot be put back by the writer of a later one.
        HelperProcess writer({"loop", file.string(), "r" + std::to_string(round) + "-"});
        // Kill only once it is writing, at a random moment after that.
        auto first = writer.readLine();
        ASSERT_TRUE(first.has_value()) << "round " << round;
        confirmed.insert(*first);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        writer.kill(SIGKILL);
        // A process ended by a signal is reported as the negative signal number, which also shows
        // that the writer had not exited by itself.
        EXPECT_EQ(writer.wait(), -SIGKILL);
        // Collects the keys printed between the first line and the kill. The helper prints with
        // write() directly, so no confirmed key is left behind in a stdio buffer.
        std::istringstream rest(writer.readRest());
        for (std::string line; std::getline(rest, line);) {
            if (!line.empty()) {
                confirmed.insert(line);
            }
        }

        ParsedPlist now = parsePlistFile(file);
        ASSERT_TRUE(now.dictionary) << "round " << round;
        // Every write the writer saw succeed is in the file.
        for (const auto& key : confirmed) {
            // Checked in one direction only: the file may hold a key that was never confirmed,
            // because the kill can fall between the store and the print.
            ASSERT_EQ(now.entries.count(key), 1u) << key << " lost in round " << round;
        }
    }
    FileUserDefaults reader{file};
    for (const auto& key : confirmed) {
        EXPECT_TRUE(reader.boolForKey(key)) << key;
    }
}

// Kills the given processes when it goes.
struct Killer {
    std::vector<pid_t> pids;
    // A fatal assertion returns from the test body early, and the destructor still runs then, so
    // the sleeping children do not outlive a failed test.
    ~Killer() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
        }
    }
};

// A flock lock belongs to the open file description, which a forked child shares with its parent.
// A child that kept the inherited descriptor would hold the lock after the writer has ended, and
// later writers would be stuck. The test forks 150 children during constant writes and then tries
// the lock.
TEST(StoreProcesses, NoChildForkedWhileFlagsAreWrittenHoldsTheWritersLock) {
    ScratchDir dir;
    const auto file = dir / "d.plist";
    constexpr int kForks = 150;
    HelperProcess helper({"fork-while-writing", file.string(), "w", std::to_string(kForks)});
    // Reads until end of file. That comes when the helper ends, because the children close their
    // copies of the output; otherwise this would wait for as long as they sleep.
    std::istringstream out(helper.readRest());
    EXPECT_EQ(helper.wait(), 0);
    Killer children;
    long writes = 0;
    for (std::string line; std::getline(out, line);) {
        // The offsets 6 and 7 are the lengths of "child " and "writes ", so "child 4242" gives
        // 4242.
        if (line.starts_with("child ")) {
            children.pids.push_back(static_cast<pid_t>(std::stol(line.substr(6))));
        } else if (line.starts_with("writes ")) {
            writes = std::stol(line.substr(7));
        }
    }
    ASSERT_EQ(children.pids.size(), static_cast<std::size_t>(kForks));
    EXPECT_GT(writes, 0);
    for (pid_t pid : children.pids) {
        // Signal 0 delivers nothing and only checks that the process exists. A child that had
        // already ended could not hold the lock, and the check below would then prove nothing.
        ASSERT_EQ(::kill(pid, 0), 0) << "child " << pid << " is gone";
    }

    // The writer is gone, in the middle of its writes, and all its children
    // live on: the lock is free at once.
    const std::string lockFile = file.native() + ".lock";
    // Without O_CREAT the open fails when there is no lock file, so the test cannot pass on a file
    // it made itself. O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes a held lock fail at once instead of blocking the test. The descriptor is
    // closed right after, which releases the lock before the next helper needs it.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "a child holds the writers' lock";
    ::close(fd);
    // A new process stores its flag, and the file still parses.
    HelperProcess next({"set", file.string(), "next", "1"});
    EXPECT_EQ(next.wait(), 0);
    EXPECT_TRUE(FileUserDefaults{file}.boolForKey("next"));
    const ParsedPlist stored = parsePlistFile(file);
    ASSERT_TRUE(stored.dictionary);
    // The helper forks only after at least one write has finished, and the first write of either
    // thread is "w0-0" or "w1-0", so at least one of them must be stored.
    EXPECT_GE(stored.entries.count("w0-0") + stored.entries.count("w1-0"), 1u);
}

// ---- the running program's own bundle and standard defaults

enum class AppLayout { flat, appFolder };

// Copies the helper into an app folder as `App` (a link would resolve back to
// the build folder); returns the copy.
std::filesystem::path installHelper(const ScratchDir& dir, AppLayout layout,
                                    const std::optional<std::string>& infoPlist) {
    std::filesystem::path exeDir = dir.path();
    std::filesystem::path infoDir = dir.path();
    if (layout == AppLayout::appFolder) {
        // The order matters: exeDir is built from the infoDir just set, so the executable ends up
        // one folder below the plist.
        infoDir = dir / "App.app" / "Contents";
        exeDir = infoDir / "MacOS";
        std::filesystem::create_directories(exeDir);
    }
    if (infoPlist) {
        writeFile(infoDir / "Info.plist", *infoPlist);
    }
    std::filesystem::copy_file(helperPath(), exeDir / "App");
    // Gives the copy mode 0700, so it can be executed whatever mode the copying left it with.
    std::filesystem::permissions(exeDir / "App", std::filesystem::perms::owner_all);
    return exeDir / "App";
}

struct MainBundleCase {
    const char* name;
    AppLayout layout;
    // Has no effect when withInfoPlist is false, since there is then nothing to encode.
    bool binary;
    bool withInfoPlist;
    // The line the helper prints, so a missing identifier is spelled "(none)" here.
    std::string expected;
};

class MainBundleTest : public ::testing::TestWithParam<MainBundleCase> {};

TEST_P(MainBundleTest, IsTheRunningExecutablesFolder) {
    ScratchDir dir;
    const std::string xml =
        dictWith("<key>CFBundleIdentifier</key><string>org.example.Hosted</string>");
    std::optional<std::string> info;
    if (GetParam().withInfoPlist) {
        info = GetParam().binary ? toBinaryPlist(xml) : xml;
    }
    auto app = installHelper(dir, GetParam().layout, info);
    // Runs the installed copy, not the helper in the build folder. The command passes no path, so
    // the bundle has to be found from where the running executable lies.
    HelperProcess run({"main-bundle"}, {}, app);
    EXPECT_EQ(run.readLine(), GetParam().expected);
    EXPECT_EQ(run.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Apps, MainBundleTest,
                         ::testing::Values(MainBundleCase{.name = "FlatXml",
                                                          .layout = AppLayout::flat,
                                                          .binary = false,
                                                          .withInfoPlist = true,
                                                          .expected = "org.example.Hosted"},
                                           MainBundleCase{.name = "FlatBinary",
                                                          .layout = AppLayout::flat,
                                                          .binary = true,
                                                          .withInfoPlist = true,
                                                          .expected = "org.example.Hosted"},
                                           MainBundleCase{.name = "AppFolderXml",
                                                          .layout = AppLayout::appFolder,
                                                          .binary = false,
                                                          .withInfoPlist = true,
                                                          .expected = "org.example.Hosted"},
                                           MainBundleCase{.name = "AppFolderBinary",
                                                          .layout = AppLayout::appFolder,
                                                          .binary = true,
                                                          .withInfoPlist = true,
                                                          .expected = "org.example.Hosted"},
                                           MainBundleCase{.name = "NoInfoPlist",
                                                          .layout = AppLayout::flat,
                                                          .binary = false,
                                                          .withInfoPlist = false,
                                                          .expected = "(none)"}),
                         testing::CaseName());

struct StandardCase {
    const char* name;
    // When false, no Info.plist is installed at all.
    bool withIdentifier;
    std::optional<std::string> xdgConfigHome;  // relative to the scratch folder when not absolute
    // Decides whether xdgConfigHome is prefixed with the scratch folder or handed over as it
    // stands.
    bool xdgAbsolute;
    bool withHome;
    std::optional<std::string> expectedFile;  // relative to the scratch folder
};

class StandardDefaultsTest : public ::testing::TestWithParam<StandardCase> {};

TEST_P(StandardDefaultsTest, FileLivesWhereTheEnvironmentSays) {
    const StandardCase& c = GetParam();
    ScratchDir dir;
    std::optional<std::string> info;
    if (c.withIdentifier) {
        info = dictWith("<key>CFBundleIdentifier</key><string>org.example.Hosted</string>");
    }
    auto app = installHelper(dir, AppLayout::appFolder, info);
    // An unset optional stands for a variable the helper should not have, so the values of the
    // user running the tests do not leak in. The "home" folder is only named here, not created.
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", c.withHome ? std::optional((dir / "home").string()) : std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt}};
    if (c.xdgConfigHome) {
        // With "xdg/cfg", an absolute case passes the full path below the scratch folder, while a
        // relative one passes just "xdg/cfg".
        env["XDG_CONFIG_HOME"] =
            c.xdgAbsolute ? (dir / *c.xdgConfigHome).string() : *c.xdgConfigHome;
    }

    HelperProcess set({"standard-set", "org.example.HostedAppLaunched"}, env, app);
    // The helper prints its path before it stores the flag, so the line is available even when
    // storing fails.
    auto used = set.readLine();
    const int status = set.wait();
    if (!c.expectedFile) {
        EXPECT_EQ(used, "(none)");
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(std::filesystem::exists(dir / "home"));
        return;
    }
    const auto expected = dir / *c.expectedFile;
    EXPECT_EQ(used, expected.string());
    EXPECT_EQ(status, 0);
    ParsedPlist stored = parsePlistFile(expected);
    ASSERT_TRUE(stored.dictionary);
    EXPECT_EQ(stored.entries.at("org.example.HostedAppLaunched"), valueXml("<true/>"));
    // The file must be readable and writable by its owner only, and the folder around it closed to
    // everyone else.
    EXPECT_EQ(fileMode(expected), 0600u);
    EXPECT_EQ(fileMode(expected.parent_path()), 0700u);

    // A second process with the same environment has to arrive at the same file by itself and find
    // the flag there.
    HelperProcess get({"standard-get", "org.example.HostedAppLaunched"}, env, app);
    EXPECT_EQ(get.readLine(), "1");
    EXPECT_EQ(get.wait(), 0);
}

// A relative XDG_CONFIG_HOME is expected to give the same path as none at all. Without an
// identifier the file takes the executable's name, and as installHelper names every copy App, that
// is App.plist.
INSTANTIATE_TEST_SUITE_P(
    Environments, StandardDefaultsTest,
    ::testing::Values(StandardCase{.name = "HomeConfig",
                                   .withIdentifier = true,
                                   .xdgConfigHome = std::nullopt,
                                   .xdgAbsolute = false,
                                   .withHome = true,
                                   .expectedFile = "home/.config/org.example.Hosted.plist"},
                      StandardCase{.name = "XdgAbsolute",
                                   .withIdentifier = true,
                                   .xdgConfigHome = "xdg/cfg",
                                   .xdgAbsolute = true,
                                   .withHome = true,
                                   .expectedFile = "xdg/cfg/org.example.Hosted.plist"},
                      StandardCase{.name = "XdgRelativeIgnored",
                                   .withIdentifier = true,
                                   .xdgConfigHome = "xdg/cfg",
                                   .xdgAbsolute = false,
                                   .withHome = true,
                                   .expectedFile = "home/.config/org.example.Hosted.plist"},
                      StandardCase{.name = "NoIdentifierUsesExecutableName",
                                   .withIdentifier = false,
                                   .xdgConfigHome = std::nullopt,
                                   .xdgAbsolute = false,
                                   .withHome = true,
                                   .expectedFile = "home/.config/App.plist"}),
    testing::CaseName());

// The home folder of this process's user, from the passwd entry.
std::optional<std::string> passwdHome() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r stores the entry's strings in memory supplied by the caller; 1 << 16 is 64 KiB.
    std::vector<char> buffer(1 << 16);
    // A return of 0 with a null `found` means the user has no entry, so both are tested before
    // pw_dir is read. Requiring a leading "/" rejects an empty path as well as a relative one.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
        return std::nullopt;
    }
    // pw_dir points into `buffer`, which dies with this function, so the text is copied out.
    return std::string(entry.pw_dir);
}

struct AccountHomeCase {
    const char* name;
    // Unset, empty and relative are separate inputs, and all of them must lead to the account's
    // home folder.
    std::optional<std::string> home;
    std::optional<std::string> xdgConfigHome;
};

class AccountHomeTest : public ::testing::TestWithParam<AccountHomeCase> {};

TEST_P(AccountHomeTest, WithoutAnAbsoluteHomeTheAccountsHomeFolderIsUsed) {
    ScratchDir dir;
    auto app =
        installHelper(dir, AppLayout::appFolder,
                      dictWith("<key>CFBundleIdentifier</key><string>org.example.Hosted</string>"));
    // Only where the file would be: nothing is written in the real home.
    HelperProcess path({"standard-path"},
                       {{"HOME", GetParam().home}, {"XDG_CONFIG_HOME", GetParam().xdgConfigHome}},
                       app);
    const std::optional<std::string> home = passwdHome();
    // The expected path comes from this process's own passwd lookup, which works because the
    // helper runs as the same user. Where the account has no absolute home, the helper must report
    // no file.
    EXPECT_EQ(path.readLine(), home ? *home + "/.config/org.example.Hosted.plist" : "(none)");
    EXPECT_EQ(path.wait(), 0);
}

// No case supplies an absolute path in either variable, since one would be used before the passwd
// entry is consulted.
INSTANTIATE_TEST_SUITE_P(
    Environments, AccountHomeTest,
    ::testing::Values(
        AccountHomeCase{.name = "HomeUnset", .home = std::nullopt, .xdgConfigHome = std::nullopt},
        AccountHomeCase{.name = "HomeRelative", .home = "home", .xdgConfigHome = std::nullopt},
        AccountHomeCase{.name = "HomeEmpty", .home = "", .xdgConfigHome = std::nullopt},
        AccountHomeCase{
            .name = "HomeUnsetAndXdgRelative", .home = std::nullopt, .xdgConfigHome = "xdg/cfg"}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::store_test
