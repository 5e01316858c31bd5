// Faults of the defaults file on the road from an accepted answer to the
// stored flag: writes that fail (no space, read-only, forbidden), a rename
// that fails, a lock held by another process, a file replaced by a directory
// or by a link to a file elsewhere, a file cut short between the read and the
// write, a size limit. The system calls of a write are replaced through the
// store's seam where a real condition cannot be made (the tests run as root,
// whom permission bits do not stop).
//
// In every case the handler runs exactly once with the success text (the
// answer was accepted: the outcome does not depend on the store), this
// process reads the flag as set, and no entry of the file is lost: a write
// that fails leaves the file as it was, and the next synchronize once the
// fault is gone stores the flag next to every other entry.
#include <quillfern/DownloadTracker.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "faults/live_platform.h"
#include "platform/plist/file_user_defaults.h"
#include "support/cases.h"
#include "support/doubles.h"
#include "tracker/completion.h"

extern char** environ;

namespace quillfern::faults {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;
using platform::plist_impl::FileUserDefaults;
using platform::posix_impl::FileSystemCalls;
using namespace std::chrono_literals;

// ---- Injected system call failures

enum class Step { none, mkdir, openLock, createTemp, write, fsync, rename };

struct Injection {
    Step step = Step::none;
    int error = 0;
    // For Step::write: how many bytes the failing call still writes first.
    std::size_t partialBytes = 0;
    // Fail this many times, then succeed (0: every time).
    int times = 0;
};

// The store calls these from the session's thread; the test thread arms them.
std::mutex injectionMutex;
Injection injection;
int injectedFailures = 0;

// True (with errno set) when the armed injection fails this call of `step`.
bool fails(Step step) {
    std::lock_guard lock(injectionMutex);
    if (injection.step != step || (injection.times > 0 && injectedFailures >= injection.times)) {
        return false;
    }
    ++injectedFailures;
    errno = injection.error;
    return true;
}

void arm(Injection next) {
    std::lock_guard lock(injectionMutex);
    injection = next;
    injectedFailures = 0;
}

int failures() {
    std::lock_guard lock(injectionMutex);
    return injectedFailures;
}

FileSystemCalls injectedCalls() {
    FileSystemCalls calls;
    calls.mkdir = [](const char* path, mode_t mode) {
        return fails(Step::mkdir) ? -1 : ::mkdir(path, mode);
    };
    calls.open = [](const char* path, int flags, mode_t mode) {
        return fails(Step::openLock) ? -1 : ::open(path, flags, mode);
    };
    calls.mkostemp = [](char* pattern, int flags) {
        return fails(Step::createTemp) ? -1 : ::mkostemp(pattern, flags);
    };
    calls.write = [](int fd, const void* bytes, std::size_t count) -> ssize_t {
        std::size_t partial = 0;
        {
            std::lock_guard lock(injectionMutex);
            partial = injection.partialBytes;
        }
        if (fails(Step::write)) {
            const int error = errno;
            if (partial > 0 && partial < count) {
                (void)::write(fd, bytes, partial);
            }
            errno = error;
            return -1;
        }
        return ::write(fd, bytes, count);
    };
    calls.fsync = [](int fd) { return fails(Step::fsync) ? -1 : ::fsync(fd); };
    calls.rename = [](const char* from, const char* to) {
        return fails(Step::rename) ? -1 : ::rename(from, to);
    };
    return calls;
}

// ---- Another process holding the writers' lock

class LockHolder {
  public:
    explicit LockHolder(const std::string& lockFile) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = STORE_FAULT_HELPER;
        std::string mode = "hold-lock";
        std::string path = lockFile;
        char* argv[] = {program.data(), mode.data(), path.data(), nullptr};
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (spawned != 0) {
            throw std::runtime_error("cannot start " + program);
        }
        char line[16] = {};
        std::size_t got = 0;
        while (got < 7) {
            const ssize_t n = ::read(output_, line + got, 7 - got);
            if (n <= 0) {
                throw std::runtime_error("the lock holder did not take the lock");
            }
            got += static_cast<std::size_t>(n);
        }
        if (std::string(line, 6) != "locked") {
            throw std::runtime_error("the lock holder said " + std::string(line));
        }
    }

    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    void release() {
        std::lock_guard lock(mutex_);
        if (pid_ > 0) {
            ::close(input_);
            ::close(output_);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    std::mutex mutex_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// ---- The road, with the real defaults file

struct FileState {
    bool exists = false;
    ino_t inode = 0;
    std::int64_t modifiedNs = 0;
    std::string bytes;
    friend bool operator==(const FileState&, const FileState&) = default;
};

FileState stateOf(const fs::path& path) {
    FileState state;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return state;
    }
    state.exists = true;
    state.inode = info.st_ino;
    state.modifiedNs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (S_ISREG(info.st_mode)) {
        state.bytes = readFile(path);
    }
    return state;
}

// Names in `dir` that a write may have left behind: its temporary files.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.starts_with(".") && name.find(".plist.") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

class StoreRoad {
  public:
    explicit StoreRoad(fs::path file) : file_(std::move(file)) {
        platform.bundle->identifier = kBundleId;
        defaults = std::make_shared<FileUserDefaults>(file_, injectedCalls());
        platform::Services services;
        services.standardUserDefaults = [d = defaults] { return d; };
        installed_.emplace(std::move(services));
        platform.session->setResponder([this](const platform::URLRequest&) {
            if (betweenReadAndWrite) {
                betweenReadAndWrite();
            }
            return testing::FakeURLSession::Answer{testing::dataOf("{}"), nullptr, nullptr};
        });
    }

    // One logDownload whose answer is accepted; what the handler saw.
    Outcome logDownloadAccepted() {
        OutcomeLog log(defaults);
        DownloadTracker::sharedManager().logDownload(log.handler());
        EXPECT_TRUE(log.waitFor(1));
        EXPECT_TRUE(log.waitUntilReleased());
        EXPECT_EQ(log.callsPerHandler(), std::vector<int>{1});
        return log.count() == 1 ? log.outcomes()[0] : Outcome{};
    }

    bool flagForAFreshReader() const { return FileUserDefaults(file_).boolForKey(kLaunchKey); }

    testing::FakePlatform platform;
    std::shared_ptr<FileUserDefaults> defaults;
    std::function<void()> betweenReadAndWrite;

  private:
    fs::path file_;
    std::optional<platform::ScopedServicesOverride> installed_;
};

struct Scene {
    testing::TempDir temp;
    fs::path dir = temp.path();
    fs::path file = dir / (std::string(kBundleId) + ".plist");
    fs::path elsewhere = dir / "elsewhere";
    std::unique_ptr<LockHolder> holder;
    std::jthread releaser;  // joined before the holder goes
};

struct StoreCase {
    const char* name;
    // Makes the fault; runs before the attempt, or between its read and its write.
    std::function<void(Scene&)> before = nullptr;
    std::function<void(Scene&)> between = nullptr;
    Injection injection = {};
    bool written = false;
    // Takes the fault away again.
    std::function<void(Scene&)> clear = nullptr;
    // False when the fault itself (made outside the library) removed the file's
    // entries; the library still keeps the bytes it found.
    bool entriesSurvive = true;
};

std::vector<StoreCase> storeCases() {
    auto inject = [](Step step, int error) { return Injection{step, error, 0, 0}; };
    auto cutTo = [](std::size_t keep) {
        return [keep](Scene& s) {
            const std::string bytes = readFile(s.file);
            ASSERT_EQ(::truncate(s.file.c_str(), static_cast<off_t>(std::min(keep, bytes.size()))),
                      0);
        };
    };
    return {
        {.name = "NoSpaceInTheMiddleOfTheWrite",
         .before = nullptr,
         .between = nullptr,
         .injection = Injection{Step::write, ENOSPC, 100, 0}},
        {.name = "QuotaExceeded",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::write, EDQUOT)},
        {.name = "NoSpaceOnFsync",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::fsync, ENOSPC)},
        {.name = "InputOutputErrorOnFsync",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::fsync, EIO)},
        {.name = "ReadOnlyFileSystemForTheLock",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::openLock, EROFS)},
        {.name = "ReadOnlyFileSystemForTheNewFile",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::createTemp, EROFS)},
        {.name = "NoSpaceForTheNewFile",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::createTemp, ENOSPC)},
        {.name = "PermissionDeniedForTheNewFile",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::createTemp, EACCES)},
        {.name = "PermissionDeniedForTheLock",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::openLock, EACCES)},
        {.name = "RenameFails",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::rename, EBUSY)},
        {.name = "RenameAcrossFileSystems",
         .before = nullptr,
         .between = nullptr,
         .injection = inject(Step::rename, EXDEV)},
        {.name = "InterruptedWriteIsRetried",
         .before = nullptr,
         .between = nullptr,
         .injection = Injection{Step::write, EINTR, 0, 1},
         .written = true},
        {.name = "FolderCannotBeMade",
         .before =
             [](Scene& s) { s.file = s.dir / "Preferences" / (std::string(kBundleId) + ".plist"); },
         .between = nullptr,
         .injection = inject(Step::mkdir, EACCES),
         .written = false,
         .clear = nullptr,
         .entriesSurvive = false},
        {.name = "FolderIsAPlainFile",
         .before =
             [](Scene& s) {
                 writeFile(s.dir / "Preferences", "not a folder");
                 s.file = s.dir / "Preferences" / (std::string(kBundleId) + ".plist");
             },
         .between = nullptr,
         .injection = {},
         .written = false,
         .clear = [](Scene& s) { fs::remove(s.dir / "Preferences"); },
         .entriesSurvive = false},
        {.name = "FileReplacedByADirectory",
         .before = nullptr,
         .between =
             [](Scene& s) {
                 fs::remove(s.file);
                 fs::create_directory(s.file);
                 writeFile(s.file / "inside", "kept");
             },
         .injection = {},
         .written = false,
         .clear =
             [](Scene& s) {
                 EXPECT_EQ(readFile(s.file / "inside"), "kept");
                 fs::remove_all(s.file);
             },
         .entriesSurvive = false},
        {.name = "FileReplacedByALinkToAFileElsewhere",
         .before = nullptr,
         .between =
             [](Scene& s) {
                 fs::create_directory(s.elsewhere);
                 fs::rename(s.file, s.elsewhere / "linked.plist");
                 fs::create_symlink(s.elsewhere / "linked.plist", s.file);
             },
         .injection = {},
         .written = true},
        {.name = "LockHeldByAnotherProcessForAWhile",
         .before = nullptr,
         .between =
             [](Scene& s) {
                 s.holder = std::make_unique<LockHolder>(s.file.native() + ".lock");
                 s.releaser = std::jthread([holder = s.holder.get()] {
                     std::this_thread::sleep_for(1s);
                     holder->release();
                 });
             },
         .injection = {},
         .written = true},
        // The store waits 10 s for the lock (twice: for setBool, then for
        // synchronize), then gives up and keeps the value.
        {.name = "LockHeldByAnotherProcessForLong",
         .before = nullptr,
         .between =
             [](Scene& s) { s.holder = std::make_unique<LockHolder>(s.file.native() + ".lock"); },
         .injection = {},
         .written = false,
         .clear = [](Scene& s) { s.holder->release(); }},
        {.name = "FileCutToNothingBetweenReadAndWrite",
         .before = nullptr,
         .between = cutTo(0),
         .injection = {},
         .written = true,
         .clear = nullptr,
         .entriesSurvive = false},
        {.name = "FileCutInHalfBetweenReadAndWrite",
         .before = nullptr,
         .between = cutTo(200),
         .injection = {},
         .written = true,
         .clear = nullptr,
         .entriesSurvive = false},
    };
}

class StoreFaultTest : public ::testing::TestWithParam<StoreCase> {
  protected:
    ~StoreFaultTest() override { arm({}); }
};

TEST_P(StoreFaultTest, OneSuccessTheFlagHeldAndNoEntryLost) {
    const StoreCase& c = GetParam();
    Scene scene;
    writeFile(scene.file, plistWith(otherEntries()));
    const auto entriesBefore = entriesInFile(scene.file);
    if (c.before) {
        c.before(scene);
    }
    StoreRoad road(scene.file);
    FileState atWrite;
    std::string linkedBefore;
    road.betweenReadAndWrite = [&] {
        if (c.between) {
            c.between(scene);
        }
        atWrite = stateOf(scene.file);
        if (fs::is_symlink(scene.file)) {
            linkedBefore = readFile(fs::read_symlink(scene.file));
        }
        arm(c.injection);
    };

    const Outcome outcome = road.logDownloadAccepted();
    EXPECT_EQ(outcome.text, tracker::kSuccessMessage);
    EXPECT_EQ(outcome.error, nullptr);
    EXPECT_TRUE(outcome.flagWhenCalled);
    EXPECT_TRUE(road.defaults->boolForKey(kLaunchKey));
    if (c.injection.step != Step::none) {
        EXPECT_GE(failures(), 1) << "the injected fault was never reached";
    }
    if (fs::is_directory(scene.file.parent_path())) {
        EXPECT_TRUE(leftovers(scene.file.parent_path()).empty());
    }

    if (!c.written) {
        // Nothing on disk changed, and nobody else reads the flag yet.
        EXPECT_EQ(stateOf(scene.file), atWrite);
        EXPECT_FALSE(road.flagForAFreshReader());
        arm({});
        if (c.clear) {
            c.clear(scene);
        }
        EXPECT_TRUE(road.defaults->synchronize());
    }
    EXPECT_TRUE(road.flagForAFreshReader());
    auto entries = entriesInFile(scene.file);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->at(kLaunchKey), "<true/>");
    entries->erase(kLaunchKey);
    if (c.entriesSurvive) {
        EXPECT_EQ(entries, entriesBefore);
    } else {
        EXPECT_TRUE(entries->empty());
    }
    if (!linkedBefore.empty()) {
        // The link was replaced; the file it pointed to was never written.
        EXPECT_FALSE(fs::is_symlink(scene.file));
        EXPECT_EQ(readFile(scene.elsewhere / "linked.plist"), linkedBefore);
    }
    if (c.between && !c.entriesSurvive && c.written) {
        // What the file held when the library found it corrupt is kept aside.
        EXPECT_EQ(readFile(scene.file.native() + ".corrupt"), atWrite.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreFaultTest, ::testing::ValuesIn(storeCases()),
                         testing::CaseName());

TEST(StoreFaults, AWriteBeyondTheFileSizeLimitFailsAndChangesNothing) {
    testing::TempDir temp;
    const fs::path file = fs::path(temp.path()) / "org.example.faults.plist";
    writeFile(file, plistWith(otherEntries()));
    const FileState before = stateOf(file);

    // Limited to fewer bytes than the file with the flag needs: the write
    // itself fails (EFBIG), in a process of its own.
    const std::size_t limit = before.bytes.size() / 2;
    testing::ProcessResult result = testing::runProcess(
        STORE_FAULT_HELPER, {"write-limited", file, std::to_string(limit), kLaunchKey});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "synchronized=0 reads=1\n");
    EXPECT_EQ(stateOf(file), before);
    EXPECT_TRUE(leftovers(temp.path()).empty());

    // Without the limit the same write keeps every entry.
    FileUserDefaults defaults{file};
    defaults.setBool(true, kLaunchKey);
    ASSERT_TRUE(defaults.synchronize());
    auto entries = entriesInFile(file);
    ASSERT_TRUE(entries.has_value());
    entries->erase(kLaunchKey);
    EXPECT_EQ(entries, entriesOf(before.bytes));
}

TEST(StoreFaults, AnotherAppsFlagFileIsNeverTouched) {
    testing::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path ours = dir / (std::string(kBundleId) + ".plist");
    const fs::path theirs = dir / "org.example.other.plist";
    writeFile(theirs, plistWith({{"org.example.otherAppLaunched", "<true/>"},
                                 {std::string(kLaunchKey), "<false/>"}}));
    // Their file dates from an hour ago, so that a write now would show in its
    // time even where the file system's clock is coarse.
    fs::last_write_time(theirs, fs::last_write_time(theirs) - std::chrono::hours(1));
    const FileState theirsBefore = stateOf(theirs);

    StoreRoad road(ours);
    const Outcome outcome = road.logDownloadAccepted();
    EXPECT_EQ(outcome.text, tracker::kSuccessMessage);
    EXPECT_TRUE(road.flagForAFreshReader());
    EXPECT_EQ(stateOf(theirs), theirsBefore);
    EXPECT_FALSE(fs::exists(theirs.native() + ".lock"));
    EXPECT_FALSE(FileUserDefaults(theirs).boolForKey(kLaunchKey));
}

}  // namespace
}  // namespace quillfern::faults
