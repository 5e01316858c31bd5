/*
 * Gives the benchmarks their shared process-level helpers: a scratch directory, memory and thread
 * readings, environment lookups and percentiles. The scratch directory is made on first request
 * and its removal registered at that moment, so the first call also fixes its place among the exit
 * handlers. The fresh configuration home lives inside it and must be set before anything reads
 * XDG_CONFIG_HOME.
 */
#include "support/bench_support.h"

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace quillfern::bench {

TempDir::TempDir(const std::string& prefix) {
    std::string base = env("TMPDIR").value_or("/tmp");
    std::string pattern = base + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closing first flushes the buffer, so a late write failure such as a full disk shows in the
    // check below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

long procStatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon stops a field from matching a longer name that begins the same way. strtol then
    // skips the blanks and stops at the unit.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

int threadCount() {
    return static_cast<int>(procStatusKb("Threads"));
}

std::int64_t heapInUse() {
    // Large blocks that malloc maps separately are counted in hblkhd, not uordblks, so both are
    // needed.
    struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty TMPDIR falls back to /tmp.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string requireEnv(const char* name) {
    auto value = env(name);
    if (!value) {
        std::fprintf(stderr, "%s must be set (run the benchmarks with ./run bench)\n", name);
        std::exit(2);
    }
    return *value;
}

namespace {

// Returns a reference to the pointer itself, so that creation and removal can both reassign it.
TempDir*& scratch() {
    static TempDir* instance = nullptr;
    return instance;
}

}  // namespace

const std::filesystem::path& scratchDirectory() {
    if (scratch() == nullptr) {
        scratch() = new TempDir("quillfern-bench");
        // Registered before the library's own exit handler (the library is
        // first used after this), so it runs after it, once the session
        // thread has stopped.
        std::atexit(removeScratch);
    }
    return scratch()->path();
}

void removeScratch() {
    delete scratch();
    scratch() = nullptr;
}

void useFreshConfigHome() {
    const std::filesystem::path home = scratchDirectory() / "config";
    // An existing directory is not an error here, so a repeated call is harmless.
    std::filesystem::create_directory(home);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
}

std::filesystem::path executableDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

double median(std::vector<double> samples) {
    return percentile(std::move(samples), 0.5);
}

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) {
        return std::nan("");
    }
    std::sort(samples.begin(), samples.end());
    // Interpolates between neighbouring ranks: for 10, 20, 30, 40 at 0.5 the position is 1.5,
    // halfway between 20 and 30, giving 25. The fraction must lie within 0 to 1, or the indexes
    // leave the vector.
    const double position = fraction * static_cast<double>(samples.size() - 1);
    const auto lower = static_cast<std::size_t>(std::floor(position));
    const auto upper = static_cast<std::size_t>(std::ceil(position));
    const double weight = position - static_cast<double>(lower);
    return samples[lower] * (1.0 - weight) + samples[upper] * weight;
}

}  // namespace quillfern::bench
