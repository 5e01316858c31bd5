// Files, property lists and child processes for the bundle and defaults-file tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/plist_files.h"

namespace quillfern::store_test {

// A fresh folder from mkdtemp under $TMPDIR (or /tmp), removed afterwards.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
// Rewrites the file's bytes in place: same inode, no rename.
void overwriteInPlace(const std::filesystem::path& path, const std::string& bytes);
// Writes to a temporary name and renames it over `path`, as an editor or
// another program that saves atomically does.
void replaceAtomically(const std::filesystem::path& path, const std::string& bytes);

using testing::dictWith;
using testing::toBinaryPlist;
using testing::xmlPlist;
// A binary property list whose dictionary holds CFBundleIdentifier
// "org.example.nul", "kept" true, and a key in UTF-16 with a NUL character,
// "b\u00e4d\0key" true, which XML cannot hold.
std::string binaryPlistWithNulInKey();

// What a property list file holds, as read with libplist.
struct ParsedPlist {
    bool parsed = false;                         // a property list at all
    bool dictionary = false;                     // its top level is a dictionary
    std::map<std::string, std::string> entries;  // key -> XML of the value
};
ParsedPlist parsePlistFile(const std::filesystem::path& path);
// The XML element of a value, as libplist writes it (e.g. "<true/>").
std::string valueXml(const std::string& xmlBody);

unsigned fileMode(const std::filesystem::path& path);

// A child process running the store helper, with its standard output on a
// pipe. Killed and reaped when the object goes.
class HelperProcess {
  public:
    // `program` empty: the helper built with the tests.
    HelperProcess(const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  const std::filesystem::path& program = {});
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // The next line of output, without its line feed; nothing at the end of
    // output or after a generous timeout.
    std::optional<std::string> readLine();
    // Everything printed from now until the child closes its output.
    std::string readRest();
    void kill(int signal);
    // Waits for the child; the exit status, or -signal when a signal ended it.
    int wait();

  private:
    bool fill();

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool reaped_ = false;
    int status_ = 0;
};

std::filesystem::path helperPath();

}  // namespace quillfern::store_test
