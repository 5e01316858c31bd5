// The running executable, as the kernel reports it.
#pragma once

#include <filesystem>
#include <string>

namespace quillfern::platform::linux_impl {

// The resolved path of the running executable (/proc/self/exe); empty when
// it cannot be read.
std::filesystem::path executablePath() noexcept;

// The file name of executablePath(); empty when unknown.
std::string executableName() noexcept;

}  // namespace quillfern::platform::linux_impl
