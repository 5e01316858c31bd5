// User defaults kept in a property list file, shared safely between threads
// and processes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/posix/files.h"
#include "platform/user_defaults.h"

namespace quillfern::platform::plist_impl {

// The domain of the standard user defaults: the bundle identifier, else the
// executable's file name. A name that is not usable as a single file name
// (empty, "." or "..", or holding '/' or NUL) is passed over.
std::optional<std::string> defaultsDomain(const std::optional<std::string>& bundleIdentifier,
                                          const std::string& executableName);

// `<xdgConfigHome>/<domain>.plist` when xdgConfigHome is an absolute path,
// else `<home>/.config/<domain>.plist` when home ($HOME) is one, else the same
// under accountHome (the home folder of the user's account, as CoreFoundation
// and GLib fall back to it); nothing when none is absolute.
std::optional<std::filesystem::path> standardDefaultsPath(const std::string& domain,
                                                          const char* xdgConfigHome,
                                                          const char* home,
                                                          const char* accountHome);

// The home folder in the passwd entry of the process's real user; nothing
// when there is no entry or it names none.
std::optional<std::string> accountHomeFolder();

// Where the standard defaults of `domain` live in this process's environment
// (XDG_CONFIG_HOME, HOME, then the account's home folder, looked up only when
// neither variable is an absolute path).
std::optional<std::filesystem::path> standardDefaultsPathHere(const std::string& domain);

// Largest defaults file read. A larger file reads as "cannot tell"
// (boolForKeyIfKnown gives nothing; boolForKey false) and is never rewritten.
inline constexpr std::size_t kMaxDefaultsFileSize = std::size_t{1} << 30;

// The file holds a property list whose top level is a dictionary, with mode
// 0600; missing folders are made with mode 0700. It is written in the XML
// form, or in the binary form when XML cannot hold every entry exactly (a
// real -0.0, a date with a fraction of a second or out of XML's range, a UID,
// a key or text with a control character); both forms are read.
//
// boolForKey coerces as Foundation's NSUserDefaults does: a boolean as it is, a number that
// is not zero, or a text that starts (after white space, a sign and zeros)
// with Y, y, T, t or a digit 1-9 reads as true; anything else as false.
//
// setBool writes through at once: under an exclusive lock on `<file>.lock` it
// reads the file, sets the entry, keeps every other one (of any kind) and
// replaces the file atomically (temporary file in the same folder, fsync,
// rename, fsync of the folder). A value whose write failed stays pending: it
// is what this object reads for the key, and every later setBool or
// synchronize tries to write it again. synchronize writes what is pending and
// says whether that succeeded.
//
// Reads see changes made by others: the parsed file is reused only while its
// identity, size and times are unchanged and it was not modified just before
// it was read. A corrupt or non-dictionary file reads as empty; a write
// replaces it and keeps its bytes in `<file>.corrupt`. A folder that cannot
// be made or written, a file that exists but cannot be read, or a folder at
// the file's path make writes fail quietly. So does a file that no form can
// rewrite with every entry exactly as it was: it is left alone. Keys must be
// valid UTF-8 without a NUL character; others are refused quietly. A link at
// the path is read through but never written through: the write replaces the
// link itself.
class FileUserDefaults final : public UserDefaults {
  public:
    // No path: reads give false, writes do nothing, synchronize gives false.
    explicit FileUserDefaults(std::optional<std::filesystem::path> path,
                              posix_impl::FileSystemCalls calls = {});

    const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

    bool boolForKey(const std::string& key) override;
    std::optional<bool> boolForKeyIfKnown(const std::string& key) override;
    void setBool(bool value, const std::string& key) override;
    bool synchronize() override;

  private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };
    struct Snapshot {
        bool valid = false;
        FileIdentity identity;
        bool tooLarge = false;  // past kMaxDefaultsFileSize: nothing known
        std::set<std::string> trueKeys;
    };

    // The file's identity now; nothing when it cannot be stat'ed.
    std::optional<FileIdentity> currentIdentity() const;
    // Brings the snapshot up to date with the file last seen as `seen`;
    // caller holds stateMutex_.
    void refresh(const std::optional<FileIdentity>& seen);
    // Writes every value pending when it starts; true when they were written.
    bool flush();
    bool writeEntries(const std::map<std::string, bool>& entries);

    const std::optional<std::filesystem::path> path_;
    const posix_impl::FileSystemCalls calls_;
    std::mutex writeMutex_;  // one writer at a time within the process
    std::mutex stateMutex_;  // guards pending_ and snapshot_
    std::map<std::string, bool> pending_;
    Snapshot snapshot_;
};

}  // namespace quillfern::platform::plist_impl
