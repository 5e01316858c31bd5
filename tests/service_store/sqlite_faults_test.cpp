// The SQLite store under file faults: what the health probe (ping) says,
// that no commit is taken for stored when it cannot be found again, and
// that the store takes reports again once the fault is mended, without
// being opened anew.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "service_store/store_contract.h"
#include "store/store.h"
#include "support/cases.h"
#include "support/process.h"

namespace quillfern::testing {
namespace {

using quillfern::testing::PrintTo;
using service::DeviceUpdate;
using service::StoreUnavailable;

// Sets or clears a file's immutable flag (root only): then no one, root
// included, may write it, also through a descriptor opened before.
bool setImmutable(const std::string& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// A file the store cannot write: immutable as root (whom file modes do not
// stop), read-only otherwise.
void makeUnwritable(const std::string& path) {
    if (::geteuid() == 0) {
        ASSERT_TRUE(setImmutable(path, true)) << path << ": " << std::strerror(errno);
    } else {
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0) << path;
    }
}
void makeWritable(const std::string& path) {
    if (::geteuid() == 0) {
        setImmutable(path, false);
    } else {
        ::chmod(path.c_str(), 0600);
    }
}

// The test's folder, or a 4 MiB tmpfs mounted on it that a test can fill.
class Folder {
  public:
    explicit Folder(bool small) {
        if (small) {
            dir_ = temp_.path() + "/small";
            std::filesystem::create_directory(dir_);
            if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0) {
                mounted_ = true;
            } else {
                mountError_ = std::strerror(errno);
            }
        } else {
            dir_ = temp_.path();
        }
    }
    ~Folder() {
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            makeWritable(entry.path().string());
        }
        if (mounted_) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& dir() const { return dir_; }
    bool mounted() const { return mounted_; }
    const std::string& mountError() const { return mountError_; }

  private:
    TempDir temp_;
    std::string dir_;
    bool mounted_ = false;
    std::string mountError_;
};

// Writes a file until the file system is full.
void fillUp(const std::string& file) {
    std::ofstream out(file, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        out.flush();
    }
    // The last partial block, byte by byte.
    out.clear();
    for (int i = 0; i < 65536 && out.put('f') && out.flush(); ++i) {
    }
}

std::vector<DeviceUpdate> devices(const std::string& prefix, int count, std::size_t size = 16) {
    std::vector<DeviceUpdate> updates;
    const auto at = utc(2026, 5, 1);
    for (int i = 0; i < count; ++i) {
        // In key order, as commit() wants them.
        char name[16];
        std::snprintf(name, sizeof name, "%06d", i);
        Members members;
        members.appName = std::string(size, 'a');
        updates.push_back(update("org.example.App", prefix + name, at, at, 1, members));
    }
    return updates;
}

struct FileFault {
    const char* name;
    bool needsRoot;
    bool onSmallDisk;
    // Done to the closed database file before the store opens it, or else
    // (when not set) to the open store's files after a first commit.
    std::function<void(const std::string& path)> beforeOpen;
    std::function<void(const std::string& path)> inflict;
    // How many devices the commit that must fail writes, and their size.
    int failingDevices;
    std::function<void(const std::string& path)> mend;
    // Whether the store takes reports again after the mend.
    bool recovers;
};

class SqliteFaultTest : public ::testing::TestWithParam<FileFault> {};

TEST_P(SqliteFaultTest, HealthSaysSoAndTheStoreRecoversWhenMended) {
    const FileFault& fault = GetParam();
    if (fault.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root (an immutable file, a mounted file system)";
    }
    Folder folder(fault.onSmallDisk);
    if (fault.onSmallDisk && !folder.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << folder.mountError();
    }
    const std::string path = folder.dir() + "/store.db";
    if (fault.beforeOpen) {
        service::openStore("sqlite:" + path).reset();
        fault.beforeOpen(path);
        if (HasFatalFailure()) {
            return;
        }
    }
    auto store = service::openStore("sqlite:" + path);
    if (!fault.beforeOpen) {
        ASSERT_NO_THROW(store->commit(devices("before-", 1)));
        ASSERT_TRUE(store->ping());
        fault.inflict(path);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_FALSE(store->ping());
    EXPECT_THROW(store->commit(devices("during-", fault.failingDevices, 1024)), StoreUnavailable);
    if (fault.mend) {
        fault.mend(path);
    }
    // Health recovers by itself, before any report is taken.
    EXPECT_EQ(store->ping(), fault.recovers);
    if (fault.recovers) {
        ASSERT_NO_THROW(store->commit(devices("after-", 1)));
        const std::vector<std::string> rows = storedRows(*store);
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
            return row.find("after-000000") != std::string::npos;
        }));
        EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const std::string& row) {
            return row.find("during-") != std::string::npos;
        }));
    } else {
        EXPECT_THROW(store->commit(devices("after-", 1)), StoreUnavailable);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SqliteFaultTest,
    ::testing::Values(
        FileFault{.name = "ReadOnlyAtStart",
                  .needsRoot = false,
                  .onSmallDisk = false,
                  .beforeOpen = makeUnwritable,
                  .inflict = {},
                  .failingDevices = 1,
                  .mend = makeWritable,
                  .recovers = true},
        FileFault{.name = "ImmutableWal",
                  .needsRoot = true,
                  .onSmallDisk = false,
                  .beforeOpen = {},
                  .inflict = [](const std::string& path) { makeUnwritable(path + "-wal"); },
                  .failingDevices = 1,
                  .mend = [](const std::string& path) { makeWritable(path + "-wal"); },
                  .recovers = true},
        // A write to the mapped WAL index of an immutable -shm file would
        // raise SIGBUS.
        FileFault{.name = "ImmutableShm",
                  .needsRoot = true,
                  .onSmallDisk = false,
                  .beforeOpen = {},
                  .inflict = [](const std::string& path) { makeUnwritable(path + "-shm"); },
                  .failingDevices = 1,
                  .mend = [](const std::string& path) { makeWritable(path + "-shm"); },
                  .recovers = true},
        FileFault{
            .name = "FullDisk",
            .needsRoot = true,
            .onSmallDisk = true,
            .beforeOpen = {},
            .inflict = [](const std::string& path) { fillUp(path + ".filler"); },
            .failingDevices = 400,
            .mend = [](const std::string& path) { std::filesystem::remove(path + ".filler"); },
            .recovers = true},
        FileFault{.name = "Deleted",
                  .needsRoot = false,
                  .onSmallDisk = false,
                  .beforeOpen = {},
                  .inflict = [](const std::string& path) { std::filesystem::remove(path); },
                  .failingDevices = 1,
                  .mend = {},
                  .recovers = false},
        // Another database moved onto the path (a restore): the reports go
        // there once the store has noticed.
        FileFault{.name = "Replaced",
                  .needsRoot = false,
                  .onSmallDisk = false,
                  .beforeOpen = {},
                  .inflict =
                      [](const std::string& path) {
                          service::openStore("sqlite:" + path + ".new").reset();
                          std::filesystem::rename(path + ".new", path);
                      },
                  .failingDevices = 1,
                  .mend = {},
                  .recovers = true}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::testing
