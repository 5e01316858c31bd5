// A host that is linked to the library (or, for the floor, to the libraries
// it depends on) and never calls it. It reports what the library did at load:
// the threads running when main starts, whether the library is mapped, and
// whether anything appeared in its config folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

bool mapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main() {
    const int threads = threadCount();
    int entries = 0;
    if (const char* home = std::getenv("XDG_CONFIG_HOME")) {
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(home, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++entries;
        }
    }
    std::printf("{\"threads_at_main\":%d,\"library_mapped\":%s,\"config_entries\":%d}\n", threads,
                mapped("libQuillfern") ? "true" : "false", entries);
    return 0;
}
