#include "platform/linux/executable.h"

#include <system_error>

namespace quillfern::platform::linux_impl {

std::filesystem::path executablePath() noexcept {
    try {
        std::error_code error;
        std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return {};
        }
        // An executable replaced or removed while running reads as
        // "<path> (deleted)"; its folder is still the one it was started from.
        static constexpr std::string_view kDeleted = " (deleted)";
        const std::string& text = path.native();
        if (text.size() > kDeleted.size() && text.ends_with(kDeleted) &&
            !std::filesystem::exists(path, error)) {
            path = text.substr(0, text.size() - kDeleted.size());
        }
        return path;
    } catch (...) {
        return {};
    }
}

std::string executableName() noexcept {
    try {
        return executablePath().filename().string();
    } catch (...) {
        return {};
    }
}

}  // namespace quillfern::platform::linux_impl
