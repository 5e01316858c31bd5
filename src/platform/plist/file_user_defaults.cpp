/*
 * Keeps boolean settings in a property list file that other processes may change too. A write goes
 * into pending_ first, and flush then merges a batch of pending values into the file; a read looks
 * in pending_, then in a snapshot of the file's true keys, which is reloaded when the file's
 * identity changes. stateMutex_ guards pending_ and the snapshot, while writeMutex_ lets one flush
 * run at a time and is taken first. The free functions choose the file's name and folder.
 */
#include "platform/plist/file_user_defaults.h"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/plist/defaults_truth.h"
#include "platform/plist/plist_exact.h"
#include "platform/plist/property_list.h"
#include "platform/posix/files.h"
#include "platform/utf8.h"

namespace quillfern::platform::plist_impl {
namespace {

using posix_impl::FileRead;
using posix_impl::readRegularFile;

// How long a writer waits for another one to release the lock before the
// write counts as failed (and stays pending).
constexpr auto kLockWait = std::chrono::seconds(10);

// A file modified this recently may change again within the file system's
// timestamp granularity without its identity changing, so it is read again.
constexpr std::int64_t kSettledNs = 1'000'000'000;

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The system clock is used because the result is compared with file timestamps, which count from
// the same epoch.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// The name must stay a single path component: a slash would move the file to another folder, and a
// NUL would cut the path short in system calls.
bool usableFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A key the store can hold: valid UTF-8 without a NUL character (a control
// character is held by the binary form when XML cannot hold it).
bool usableKey(const std::string& key) {
    // Keys reach libplist as C strings, so a key with a NUL inside would be stored under the part
    // before it.
    return key.find('\0') == std::string::npos && isValidUTF8(key);
}

// The bytes that store `root` with every entry, written or kept, exactly as
// it is (see exactPropertyList); nothing when no form does.
std::optional<std::string> serialize(plist_t root, const std::map<std::string, bool>& entries) {
    std::optional<std::string> bytes = exactPropertyList(root);
    if (!bytes) {
        return std::nullopt;
    }
    // The bytes are parsed again and the written entries looked up, so an encoding that lost or
    // altered one fails here, before the file is replaced.
    PlistPtr check = parsePropertyList(*bytes);
    if (!isPlistDictionary(check.get())) {
        return std::nullopt;
    }
    for (const auto& [key, value] : entries) {
        plist_t item = plist_dict_get_item(check.get(), key.c_str());
        // The type is checked as well as the value, since an integer 1 would also coerce to true.
        if (item == nullptr || plist_get_node_type(item) != PLIST_BOOLEAN ||
            plistBoolValue(item) != value) {
            return std::nullopt;
        }
    }
    return bytes;
}

}  // namespace

std::optional<std::string> defaultsDomain(const std::optional<std::string>& bundleIdentifier,
                                          const std::string& executableName) {
    // An identifier such as "a/b" cannot name a file, so it is passed over for the executable name
    // just as a missing one is.
    if (bundleIdentifier && usableFileName(*bundleIdentifier)) {
        return *bundleIdentifier;
    }
    if (usableFileName(executableName)) {
        return executableName;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> standardDefaultsPath(const std::string& domain,
                                                          const char* xdgConfigHome,
                                                          const char* home,
                                                          const char* accountHome) {
    if (!usableFileName(domain)) {
        return std::nullopt;
    }
    const std::string fileName = domain + ".plist";
    // Relative folders are skipped, as they would make the file depend on the current folder. For
    // domain "app", "/cfg" gives "/cfg/app.plist"; with "cfg" and home "/home/u" the result is
    // "/home/u/.config/app.plist".
    if (isAbsolute(xdgConfigHome)) {
        return std::filesystem::path(xdgConfigHome) / fileName;
    }
    for (const char* folder : {home, accountHome}) {
        if (isAbsolute(folder)) {
            return std::filesystem::path(folder) / ".config" / fileName;
        }
    }
    return std::nullopt;
}

std::optional<std::string> accountHomeFolder() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small for the account entry. It doubles until it has
        // reached at least 1 MiB; if that is still too small, the lookup gives nothing.
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || entry.pw_dir == nullptr) {
            return std::nullopt;
        }
        // pw_dir points into the local buffer, so the text is copied out before the buffer goes.
        return std::string(entry.pw_dir);
    }
}

std::optional<std::filesystem::path> standardDefaultsPathHere(const std::string& domain) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
    const char* home = std::getenv("HOME");            // NOLINT(concurrency-mt-unsafe)
    std::optional<std::string> account;
    // The account database is asked only when neither variable holds an absolute path, as its
    // answer would not be used otherwise.
    if (!isAbsolute(xdg) && !isAbsolute(home)) {
        account = accountHomeFolder();
    }
    return standardDefaultsPath(domain, xdg, home, account ? account->c_str() : nullptr);
}

FileUserDefaults::FileUserDefaults(std::optional<std::filesystem::path> path,
                                   posix_impl::FileSystemCalls calls)
    : path_(std::move(path)), calls_(calls) {}

bool FileUserDefaults::boolForKey(const std::string& key) {
    return boolForKeyIfKnown(key).value_or(false);
}

std::optional<bool> FileUserDefaults::boolForKeyIfKnown(const std::string& key) {
    try {
        if (!path_ || !usableKey(key)) {
            return false;
        }
        // The stat that notices outside changes runs before the lock, so that
        // readers on several threads do not queue behind each other's call.
        const std::optional<FileIdentity> seen = currentIdentity();
        std::lock_guard lock(stateMutex_);
        // Pending values win over the file, so a value just set is read back even while its write
        // is under way or after it failed.
        if (auto it = pending_.find(key); it != pending_.end()) {
            return it->second;
        }
        refresh(seen);
        // The entries of an oversized file are not known, so the answer is nothing rather than
        // false; boolForKey turns that into false.
        if (snapshot_.tooLarge) {
            return std::nullopt;
        }
        return snapshot_.trueKeys.contains(key);
    } catch (...) {
        return false;
    }
}

void FileUserDefaults::setBool(bool value, const std::string& key) {
    try {
        if (!path_ || !usableKey(key)) {
            return;
        }
        {
            // The lock ends with this block because flush takes writeMutex_ before stateMutex_;
            // holding stateMutex_ across the call could deadlock.
            std::lock_guard lock(stateMutex_);
            pending_.insert_or_assign(key, value);
        }
        flush();
    } catch (...) {
    }
}

bool FileUserDefaults::synchronize() {
    try {
        if (!path_) {
            return false;
        }
        // True also when nothing was pending; after a failed write this call tries the same values
        // again.
        return flush();
    } catch (...) {
        return false;
    }
}

std::optional<FileUserDefaults::FileIdentity> FileUserDefaults::currentIdentity() const {
    struct stat info {};
    // Any stat failure, not just a missing file, gives no identity, and refresh then empties the
    // snapshot.
    if (::stat(path_->c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                        nanoseconds(info.st_ctim)};
}

void FileUserDefaults::refresh(const std::optional<FileIdentity>& seen) {
    if (!seen) {
        snapshot_ = Snapshot{};
        return;
    }
    if (snapshot_.valid && snapshot_.identity == *seen) {
        return;
    }

    // Cleared before reading, so that a failed read leaves no keys from the earlier contents.
    snapshot_ = Snapshot{};
    FileRead file = readRegularFile(*path_, kMaxDefaultsFileSize);
    if (file.status != FileRead::Status::ok && file.status != FileRead::Status::tooLarge) {
        return;
    }
    // The identity comes from the read itself and not from `seen`, because the file may have been
    // replaced between that stat and this read.
    const FileIdentity read{file.info.st_dev, file.info.st_ino, file.info.st_size,
                            nanoseconds(file.info.st_mtim), nanoseconds(file.info.st_ctim)};
    snapshot_.tooLarge = file.status == FileRead::Status::tooLarge;
    PlistPtr root = parsePropertyList(file.bytes);
    if (isPlistDictionary(root.get())) {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(root.get(), &iter);
        if (iter != nullptr) {
            for (;;) {
                plist_t value = nullptr;
                plist_dict_next_item(root.get(), iter, nullptr, &value);
                if (value == nullptr) {
                    break;
                }
                // Only true keys are kept, since a false, missing or non-boolean entry gives the
                // same answer to a reader.
                if (plistBoolValue(value)) {
                    if (std::optional<std::string> key = dictionaryKeyOf(value)) {
                        snapshot_.trueKeys.insert(std::move(*key));
                    }
                }
            }
            std::free(iter);
        }
    }
    snapshot_.identity = read;
    // A file changed 0.4 s ago is read again next time; one changed 3 s ago is reused while its
    // identity matches. The change time counts too, because a program can set the modification
    // time back.
    snapshot_.valid = nowNs() - std::max(read.modifiedNs, read.changedNs) > kSettledNs;
}

bool FileUserDefaults::flush() {
    std::lock_guard writeLock(writeMutex_);
    std::map<std::string, bool> batch;
    {
        std::lock_guard lock(stateMutex_);
        // Copied, not moved: readers must still find these values in pending_ until the file holds
        // them.
        batch = pending_;
    }
    if (batch.empty()) {
        return true;
    }
    // Runs without stateMutex_, so readers need not wait for the disk or for another process's
    // lock.
    const bool written = writeEntries(batch);
    std::lock_guard lock(stateMutex_);
    // Dropped even after a failed write, so the next read that needs the file loads it afresh.
    snapshot_.valid = false;
    if (written) {
        // Values set again by another thread meanwhile stay pending.
        for (const auto& [key, value] : batch) {
            if (auto it = pending_.find(key); it != pending_.end() && it->second == value) {
                pending_.erase(it);
            }
        }
    }
    return written;
}

bool FileUserDefaults::writeEntries(const std::map<std::string, bool>& entries) {
    const std::filesystem::path& file = *path_;
    std::filesystem::path dir = file.parent_path();
    // A bare file name has no parent path, and its folder is the current one.
    if (dir.empty()) {
        dir = ".";
    }
    if (!posix_impl::makeDirectories(dir, 0700, calls_)) {
        return false;
    }

    // Held until the end, after the temporary file below is closed.
    const posix_impl::FileLock lock(file.native() + ".lock", calls_.open, kLockWait);
    if (!lock) {
        return false;
    }

    struct stat linkInfo {};
    if (::lstat(file.c_str(), &linkInfo) == 0 && S_ISDIR(linkInfo.st_mode)) {
        return false;
    }
    // Read only once the lock is held: entries another writer added between an earlier read and
    // the replacement would be lost.
    FileRead current = readRegularFile(file, kMaxDefaultsFileSize);
    PlistPtr root;
    bool corrupt = false;
    switch (current.status) {
        case FileRead::Status::absent:
            break;
        case FileRead::Status::unreadable:
        case FileRead::Status::tooLarge:
            // Its entries could not be kept.
            return false;
        case FileRead::Status::ok:
            root = parsePropertyList(current.bytes);
            if (!isPlistDictionary(root.get())) {
                // An unusable root is dropped so that the code below starts an empty dictionary,
                // as for an absent file; the flag makes replaceFile receive the path for the old
                // bytes.
                root.reset();
                corrupt = true;
            }
            break;
    }
    if (!root) {
        root.reset(plist_new_dict());
        if (!root) {
            return false;
        }
    }
    for (const auto& [key, value] : entries) {
        // The dictionary takes ownership of the new node and replaces an old value under the same
        // key; other entries stay as they were.
        plist_dict_set_item(root.get(), key.c_str(), plist_new_bool(value ? 1 : 0));
    }
    std::optional<std::string> text = serialize(root.get(), entries);
    if (!text) {
        return false;
    }

    // A corrupt file's bytes are kept beside it when it is replaced.
    const std::filesystem::path corruptCopy = file.native() + ".corrupt";
    return posix_impl::replaceFile(file, *text, 0600, calls_, corrupt ? &corruptCopy : nullptr);
}

}  // namespace quillfern::platform::plist_impl
