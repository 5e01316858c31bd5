// Running a program in a child process and collecting what it printed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::testing {

struct ProcessResult {
    // The exit status when the child exited; nothing when a signal ended it
    // or it was killed after the timeout.
    std::optional<int> exitCode;
    std::optional<int> signal;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs `program` with `args` and the current environment changed by `env`
// (a value of nothing removes the variable). Kills the child after `timeout`.
// The child's argv[0] is `argv0` when given, else `program`.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const std::optional<std::string>& argv0 = std::nullopt);

// The current environment changed by `changes` (a value of nothing removes
// the variable), as NAME=VALUE strings.
std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace quillfern::testing
