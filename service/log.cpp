// Problem lines on standard error.
#include "log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace quillfern::service {

void logProblem(std::string_view message) noexcept {
    static std::mutex mutex;
    try {
        std::string line = "quillfern-service: ";
        for (const char c : message) {
            // One problem, one line.
            line += (c == '\n' || c == '\r') ? ' ' : c;
        }
        line += '\n';
        std::lock_guard lock(mutex);
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // Out of memory while logging: nothing left to say it with.
    }
}

}  // namespace quillfern::service
