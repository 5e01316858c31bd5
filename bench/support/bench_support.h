// Helpers shared by the benchmark programs: clocks, process figures,
// temporary folders, the host app's files and a user-defaults wrapper that
// keeps the launch flag clear.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/user_defaults.h"

namespace quillfern::bench {

inline std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A folder under $TMPDIR (or /tmp), removed with everything in it on
// destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Writes `contents` to `path`, replacing the file; throws on failure.
void writeFile(const std::filesystem::path& path, const std::string& contents);

// A value in kB from /proc/self/status ("VmRSS", "VmHWM"); -1 when missing.
long procStatusKb(const char* field);
// Threads of this process right now.
int threadCount();
// Bytes the allocator has handed out and not yet taken back (all arenas,
// mapped chunks included).
std::int64_t heapInUse();

// The value of an environment variable, or nothing when unset or empty.
std::optional<std::string> env(const char* name);
// The value of a required environment variable; exits with a message when unset.
std::string requireEnv(const char* name);

// A folder for this process's lifetime, removed by removeScratch() or at
// exit (after the library's session thread has stopped).
const std::filesystem::path& scratchDirectory();
// Removes the scratch folder now; for a process that ends with _Exit.
void removeScratch();

// Gives this process a fresh, empty XDG_CONFIG_HOME in its scratch folder, so
// that the standard user defaults start without a launch flag.
void useFreshConfigHome();

// The folder of the running executable (where its Info.plist lies).
std::filesystem::path executableDirectory();

// Median, and the value below which `fraction` of the samples lie.
double median(std::vector<double> samples);
double percentile(std::vector<double> samples, double fraction);

// Reads through to a real store and drops every write, so that the launch flag
// stays clear however many attempts succeed. Counts the writes it dropped.
class ClearFlagDefaults final : public platform::UserDefaults {
  public:
    explicit ClearFlagDefaults(std::shared_ptr<platform::UserDefaults> store)
        : store_(std::move(store)) {}

    bool boolForKey(const std::string& key) override { return store_->boolForKey(key); }
    void setBool(bool, const std::string&) override {}
    bool synchronize() override { return true; }

  private:
    std::shared_ptr<platform::UserDefaults> store_;
};

}  // namespace quillfern::bench
