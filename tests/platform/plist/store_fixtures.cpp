/*
 * Builds the folders, files and child processes that store tests work on, and reads the results
 * back. The writing helpers throw when a write fails, so a broken setup ends the test, while
 * readFile and fileMode answer a failure with an empty string or 0. HelperProcess starts its child
 * in the constructor; fill() moves the child's output from the pipe into buffer_, from which
 * readLine() and readRest() serve their callers. wait() reaps the child once and keeps the status,
 * and the destructor relies on it after killing a child still unreaped.
 */
#include "platform/plist/store_fixtures.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/plist_entries.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace quillfern::store_test {

using testing::parsePropertyList;
using testing::xmlDocumentOf;

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp needs the six X characters at the end and
    // overwrites them in this string, which then names the new folder.
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/quillfern-store-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::error_code error;
    // Folders a test made read-only must be writable again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // is_directory() follows links, so without the second check the chmod could reach a folder
        // outside the scratch tree. A folder is visited before the iterator enters it, so the new
        // mode is in place in time.
        if (it->is_directory(error) && !it->is_symlink(error)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    std::filesystem::remove_all(path_, error);
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A failed open or insertion shows here too, and flushing now reports errors the stream's
    // destructor would swallow.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void overwriteInPlace(const std::filesystem::path& path, const std::string& bytes) {
    // Without O_CREAT the file must already exist. O_TRUNC empties it but keeps its inode.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path.string());
    }
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("short write to " + path.string());
    }
}

void replaceAtomically(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary name, such as d.plist.editing, is in the same folder, so the rename stays
    // within one filesystem.
    std::filesystem::path temp = path;
    temp += ".editing";
    writeFile(temp, bytes);
    std::filesystem::rename(temp, path);
}

std::string binaryPlistWithNulInKey() {
    // Written by Python's plistlib; libplist cannot write such a key.
    static const char kBytes[] =
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x03\x04\x05\x05\x5f"
        "\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65\x49\x64\x65\x6e\x74\x69"
        "\x66\x69\x65\x72\x67\x00\x62\x00\xe4\x00\x64\x00\x00\x00\x6b\x00"
        "\x65\x00\x79\x54\x6b\x65\x70\x74\x5f\x10\x0f\x6f\x72\x67\x2e\x65"
        "\x78\x61\x6d\x70\x6c\x65\x2e\x6e\x75\x6c\x09\x08\x0f\x24\x33\x38"
        "\x4a\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00"
        "\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x4b";
    // The explicit length keeps the NUL bytes inside the table; the -1 drops the literal's own
    // terminator.
    return std::string(kBytes, sizeof kBytes - 1);
}

ParsedPlist parsePlistFile(const std::filesystem::path& path) {
    ParsedPlist result;
    const std::string bytes = readFile(path);
    plist_t root = parsePropertyList(bytes);
    if (root == nullptr) {
        return result;
    }
    result.parsed = true;
    result.dictionary = plist_get_node_type(root) == PLIST_DICT;
    plist_free(root);
    if (result.dictionary) {
        // dictEntriesOf reads the bytes afresh, so root can be freed first. The dereference
        // depends on the dictionary check around it.
        result.entries = *testing::dictEntriesOf(bytes, [](plist_t value) {
            return std::pair{testing::keyOf(value), xmlDocumentOf(value)};
        });
    }
    return result;
}

// Wraps the element in a dictionary and renders it with xmlDocumentOf, as parsePlistFile does for
// its entries, so the two texts can be compared.
std::string valueXml(const std::string& xmlBody) {
    plist_t root = parsePropertyList(xmlPlist("<dict><key>v</key>" + xmlBody + "</dict>"));
    if (root == nullptr) {
        throw std::runtime_error("not a property list value: " + xmlBody);
    }
    // The item still belongs to root, so its text is taken before root is freed.
    std::string text = xmlDocumentOf(plist_dict_get_item(root, "v"));
    plist_free(root);
    return text;
}

unsigned fileMode(const std::filesystem::path& path) {
    // lstat describes a link itself, not its target. The mask drops the file type: 0100644 becomes
    // 0644.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

std::filesystem::path helperPath() {
    return PLIST_HELPER;
}

HelperProcess::HelperProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env,
                             const std::filesystem::path& program) {
    const std::string executable = program.empty() ? helperPath().string() : program.string();

    // Keyed by name, so an override replaces the inherited value. In env, an empty optional
    // removes the variable from the child's environment.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // Splits at the first equals sign, so A=b=c gives the name A and the value b=c.
        if (auto eq = text.find('='); eq != std::string::npos) {
            merged[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged) {
        envText.push_back(name + "=" + value);
    }
    std::vector<std::string> argText{executable};
    argText.insert(argText.end(), args.begin(), args.end());
    // These pointers lead into argText and envText, which must not change or go away before
    // posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : argText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, apart from the copy that dup2 puts on
    // standard output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    int rc = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now; otherwise reading would never reach the end of
    // output.
    out_ = pipeFds[0];
    // posix_spawn returns its error number. The destructor does not run when a constructor throws,
    // so the pipe is closed here.
    if (rc != 0) {
        ::close(out_);
        out_ = -1;
        pid_ = -1;
        throw std::runtime_error("cannot start " + executable + ": " + std::strerror(rc));
    }
}

HelperProcess::~HelperProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

bool HelperProcess::fill() {
    if (out_ < 0) {
        return false;
    }
    struct pollfd p {
        out_, POLLIN, 0
    };
    // Only a guard against a hung child; never reached when things work.
    int ready = ::poll(&p, 1, 120'000);
    // On a timeout or poll error the pipe stays open; end of output or a read error closes it
    // below.
    if (ready <= 0) {
        return false;
    }
    char chunk[4096];
    ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

// A last line without a line feed is not returned but stays in buffer_ for readRest(). With "a\nb"
// buffered, the first call gives "a" and leaves "b".
std::optional<std::string> HelperProcess::readLine() {
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (!fill()) {
            return std::nullopt;
        }
    }
}

std::string HelperProcess::readRest() {
    while (fill()) {
    }
    std::string rest = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    buffer_.clear();
    return rest;
}

void HelperProcess::kill(int signal) {
    // Once reaped, the process id may belong to another process and must not be signalled.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, signal);
    }
}

int HelperProcess::wait() {
    if (pid_ <= 0) {
        return -1;
    }
    // A child can be reaped only once, so later calls return the stored status. Exit code 3 gives
    // 3; death by SIGKILL gives -9.
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    return status_;
}

}  // namespace quillfern::store_test
