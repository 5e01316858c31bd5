// The file primitives against real files: the bounded reader at its limits
// and with each kind of thing at the path, directory creation, and the
// atomic replacement with its kept copy and its failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/files.h"
#include "support/cases.h"
#include "support/file_modes.h"
#include "support/process.h"

namespace quillfern {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;
using platform::posix_impl::FileRead;
using platform::posix_impl::FileSystemCalls;
using platform::posix_impl::Leftovers;
using platform::posix_impl::makeDirectories;
using platform::posix_impl::readRegularFile;
using platform::posix_impl::replaceFile;

// Exercises reading, directory creation and replacement on the real file system, mostly inside a
// scratch folder. Two tables drive the parameterised tests: one pairs a function that sets up the
// path with the status, bytes and errno expected of the reader, the other holds functions that
// swap one system call for a failing one before a replacement. A default-built FileSystemCalls is
// passed where no failure is wanted. The helpers write, read back and list files, so that the
// tests judge what is on disk and not just the returned value.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // failure is recorded, but the calling test goes on.
    ASSERT_TRUE(out.good()) << path;
}

// Reads through stream buffer iterators, which skip no whitespace and stop at no NUL. A file that
// cannot be opened gives an empty string, so a missing file and an empty one look the same here.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- readRegularFile

constexpr std::size_t kLimit = 16;

struct ReadCase {
    const char* name;
    // Makes what lies at `path` inside the scratch folder `dir`.
    std::function<void(const fs::path& dir, const fs::path& path)> make;
    FileRead::Status status;
    // The bytes read, when the status is ok.
    std::string bytes = {};
    // The errno of the call that failed; 0 when none did.
    int error = 0;
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

// The same with the buffer kept and with it wiped, which is made at the
// limit's size from the start.
TEST_P(ReadTest, GivesTheStatusAndTheBytes) {
    const ReadCase& c = GetParam();
    testing::TempDir dir;
    // The ParentIsAFile case spells this name out as d / "file", so the two must stay the same.
    const fs::path path = fs::path(dir.path()) / "file";
    // Runs once, ahead of both rounds, so the second read meets whatever the first one left at the
    // path.
    c.make(dir.path(), path);
    for (Leftovers leftovers : {Leftovers::keep, Leftovers::wipe}) {
        SCOPED_TRACE(leftovers == Leftovers::wipe ? "wiped" : "kept");
        FileRead read = readRegularFile(path, kLimit, leftovers);
        EXPECT_EQ(read.status, c.status);
        // Compared for every status. The cases that are too large, a folder or a fifo expect 0,
        // since there the reader refuses what it found and reports no failed call.
        EXPECT_EQ(read.error, c.error) << std::strerror(read.error);
        if (c.status == FileRead::Status::ok) {
            EXPECT_EQ(read.bytes, c.bytes);
            // The size is that of the file reached, not of a link to it: LinkToAFile expects 6,
            // the length of "linked". The cast avoids comparing signed with unsigned.
            EXPECT_EQ(read.info.st_size, static_cast<off_t>(c.bytes.size()));
        } else {
            // For OneBytePastTheLimit this means that the 16 bytes that would have fitted are not
            // handed over either.
            EXPECT_TRUE(read.bytes.empty()) << "bytes handed over with a failure";
        }
    }
}

// Sixteen bytes, the largest content accepted; with "b" appended it is 17, the smallest refused.
// The parentheses matter: braces would make a string of two characters, the first with the value
// 16.
const std::string kAtLimit(kLimit, 'a');

// Fields left out of a case keep their defaults, no bytes and errno 0. The NUL case passes the
// length 3 explicitly, because a string built from the bare literal would end after "a".
INSTANTIATE_TEST_SUITE_P(
    Paths, ReadTest,
    ::testing::Values(
        ReadCase{.name = "Empty",
                 .make = [](const fs::path&, const fs::path& p) { writeFile(p, ""); },
                 .status = FileRead::Status::ok},
        ReadCase{.name = "AtTheLimit",
                 .make = [](const fs::path&, const fs::path& p) { writeFile(p, kAtLimit); },
                 .status = FileRead::Status::ok,
                 .bytes = kAtLimit},
        ReadCase{.name = "OneBytePastTheLimit",
                 .make = [](const fs::path&, const fs::path& p) { writeFile(p, kAtLimit + "b"); },
                 .status = FileRead::Status::tooLarge},
        ReadCase{.name = "NulBytesKept",
                 .make = [](const fs::path&,
                            const fs::path& p) { writeFile(p, std::string("a\0b", 3)); },
                 .status = FileRead::Status::ok,
                 .bytes = std::string("a\0b", 3)},
        ReadCase{.name = "Nothing",
                 .make = [](const fs::path&, const fs::path&) {},
                 .status = FileRead::Status::absent,
                 .error = ENOENT},
        ReadCase{
            .name = "DanglingLink",
            .make = [](const fs::path& d, const fs::path& p) { fs::create_symlink(d / "gone", p); },
            .status = FileRead::Status::absent,
            .error = ENOENT},
        // A folder's name where a folder of the path should be.
        ReadCase{.name = "ParentIsAFile",
                 .make =
                     [](const fs::path& d, const fs::path&) {
                         // The link leads through a regular file as if it were a folder, so
                         // resolving it fails with ENOTDIR instead of ENOENT. Both count as
                         // absent.
                         writeFile(d / "file.d", "x");
                         fs::create_symlink(d / "file.d" / "inner", d / "file");
                     },
                 .status = FileRead::Status::absent,
                 .error = ENOTDIR},
        ReadCase{.name = "LinkToAFile",
                 .make =
                     [](const fs::path& d, const fs::path& p) {
                         writeFile(d / "target", "linked");
                         fs::create_symlink(d / "target", p);
                     },
                 .status = FileRead::Status::ok,
                 .bytes = "linked"},
        ReadCase{.name = "Folder",
                 .make = [](const fs::path&, const fs::path& p) { fs::create_directory(p); },
                 .status = FileRead::Status::unreadable},
        // Opening must not wait for a writer to appear.
        ReadCase{.name = "Fifo",
                 .make = [](const fs::path&,
                            const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                 .status = FileRead::Status::unreadable}),
    testing::CaseName());

// A file whose size fstat does not tell (procfs gives 0) is read to its end,
// and still cut at the limit.
TEST(ReadRegularFile, ReadsAFileWhoseSizeTheKernelDoesNotTell) {
    // The limit of 65536 is far above the length of this one line of text, so the first read must
    // reach the end of the file.
    FileRead read = readRegularFile("/proc/self/stat", 1 << 16);
    ASSERT_EQ(read.status, FileRead::Status::ok);
    // Checks the premise of the test: with a real size reported, the reads here would show nothing
    // special.
    EXPECT_EQ(read.info.st_size, 0) << "procfs reports no size";
    EXPECT_FALSE(read.bytes.empty());
    // The reported size of 0 is within the limit of 4, so the refusal can only come from counting
    // the bytes that were read.
    EXPECT_EQ(readRegularFile("/proc/self/stat", 4).status, FileRead::Status::tooLarge);
}

TEST(ReadRegularFile, UnreadableFileIsPresent) {
    const testing::FileModesBind modes;
    // A process that may bypass permissions, such as one run by root, would read the file in spite
    // of mode 0, and the expectations below would not hold.
    if (!modes.active()) {
        GTEST_SKIP() << "file modes do not stop this process";
    }
    testing::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "secret";
    writeFile(path, "x");
    // Comes after the write, which needs the permission that is taken away here. Mode 0 binds the
    // owner too.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    FileRead read = readRegularFile(path, kLimit);
    EXPECT_EQ(read.status, FileRead::Status::unreadable);
    // Together with the status this separates a file that is there but closed to the reader from
    // one that is absent.
    EXPECT_EQ(read.error, EACCES);
}

// ---- makeDirectories

TEST(MakeDirectories, MakesEveryMissingFolderWithTheMode) {
    testing::TempDir dir;
    const fs::path deep = fs::path(dir.path()) / "a" / "b" / "c";
    ASSERT_TRUE(makeDirectories(deep, 0700, FileSystemCalls{}));
    EXPECT_TRUE(fs::is_directory(deep));
    struct stat info {};
    // Looks at the outermost new folder, not the deepest, to show that the mode also reaches the
    // parents made on the way. The mask drops the file type bits, so 040700 becomes 0700.
    ASSERT_EQ(::stat((fs::path(dir.path()) / "a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(makeDirectories(deep, 0700, FileSystemCalls{})) << "an existing folder is fine";
}

TEST(MakeDirectories, FailsWhereAFileIsInTheWay) {
    testing::TempDir dir;
    writeFile(fs::path(dir.path()) / "a", "not a folder");
    // An existing name is not enough, it has to be a folder. The first call has the file as the
    // last part of the path, the second has it as a parent.
    EXPECT_FALSE(makeDirectories(fs::path(dir.path()) / "a", 0700, FileSystemCalls{}));
    EXPECT_FALSE(makeDirectories(fs::path(dir.path()) / "a" / "b", 0700, FileSystemCalls{}));
}

// ---- replaceFile

// Names the files in `dir`, so that a test sees what a failed replacement
// left behind.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReplaceFile, WritesTheBytesWithTheModeAndKeepsTheOldOnesWhenAsked) {
    testing::TempDir dir;
    const fs::path file = fs::path(dir.path()) / "store";
    const fs::path kept = fs::path(dir.path()) / "store.old";
    writeFile(file, "old");
    writeFile(kept, "older");
    // Three different contents tell the outcomes apart: "old" must move on to the kept copy,
    // replacing "older" there, while "new" takes its place.
    ASSERT_TRUE(replaceFile(file, "new", 0600, FileSystemCalls{}, &kept));
    EXPECT_EQ(contentsOf(file), "new");
    EXPECT_EQ(contentsOf(kept), "old");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Just these two names may remain, so a leftover temporary file would show. The parentheses
    // keep the macro from splitting the list at its comma.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"store", "store.old"}));
}

TEST(ReplaceFile, WithoutAFileMakesOne) {
    testing::TempDir dir;
    const fs::path file = fs::path(dir.path()) / "store";
    // A missing target is no failure, and without the last argument no kept copy is asked for.
    ASSERT_TRUE(replaceFile(file, "first", 0600, FileSystemCalls{}));
    EXPECT_EQ(contentsOf(file), "first");
}

// Each failing step leaves the file as it was and no temporary file behind.
struct FailureCase {
    const char* name;
    // Receives a default-built set of calls and overrides one of them; the others stay as they
    // were.
    std::function<void(FileSystemCalls&)> inject;
};

class ReplaceFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReplaceFailureTest, LeavesTheFileAsItWas) {
    testing::TempDir dir;
    const fs::path file = fs::path(dir.path()) / "store";
    writeFile(file, "old");
    FileSystemCalls calls;
    GetParam().inject(calls);
    // The old content and the folder listing are checked after this, since a false result alone
    // would not show that the file survived.
    EXPECT_FALSE(replaceFile(file, "new", 0600, calls));
    EXPECT_EQ(contentsOf(file), "old");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"store"});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReplaceFailureTest,
    ::testing::Values(FailureCase{.name = "NoTemporaryFile",
                                  .inject =
                                      [](FileSystemCalls& c) {
                                          c.mkostemp = [](char*, int) {
                                              errno = EACCES;
                                              return -1;
                                          };
                                      }},
                      FailureCase{.name = "DiskFull",
                                  .inject =
                                      [](FileSystemCalls& c) {
                                          // The temporary file exists by now and must be removed.
                                          // The return type is written out because -1 alone would
                                          // make the lambda return int, not ssize_t.
                                          c.write = [](int, const void*, std::size_t) -> ssize_t {
                                              errno = ENOSPC;
                                              return -1;
                                          };
                                      }},
                      FailureCase{.name = "FlushFails",
                                  .inject =
                                      [](FileSystemCalls& c) {
                                          // The bytes are written without error, yet the failed
                                          // flush must still fail the replacement. As the old
                                          // content has to survive, the flush must come before the
                                          // rename.
                                          c.fsync = [](int) {
                                              errno = EIO;
                                              return -1;
                                          };
                                      }},
                      FailureCase{.name = "RenameFails",
                                  .inject =
                                      [](FileSystemCalls& c) {
                                          // The last step fails with the new bytes already
                                          // complete in the temporary file, which must be removed
                                          // all the same.
                                          c.rename = [](const char*, const char*) {
                                              errno = EXDEV;
                                              return -1;
                                          };
                                      }}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern
