/*
 * Prepares what a child program under test needs on disk and in its environment; failures surface
 * as exceptions, except in readFile and endpointService, which return an empty value.
 */
#include "support/app_folders.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillfern::testing {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    // Output is buffered, so a full disk may show only at the flush; a failed open leaves the
    // stream failed and is caught here too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A missing file and an empty one both give "".
    content << in.rdbuf();
    return content.str();
}

void writeExecutable(const fs::path& path) {
    writeFile(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
}

fs::path installProgram(const fs::path& contents, const fs::path& program, const std::string& name,
                        const std::optional<std::string>& info) {
    if (info) {
        writeFile(contents / "Info.plist", *info);
    }
    fs::create_directories(contents / "MacOS");
    fs::path copy = contents / "MacOS" / name;
    // Without copy options this throws if the target exists, so each `name` can be installed only
    // once per `contents`.
    fs::copy_file(program, copy);
    return copy;
}

std::unique_ptr<TrackingService> endpointService() {
    std::optional<std::uint16_t> port = loopbackEndpointPort();
    if (!port) {
        return nullptr;
    }
    TrackingServiceOptions options;
    options.port = *port;
    return std::make_unique<TrackingService>(options);
}

Environment hostEnvironment(const fs::path& config, const std::string& home,
                            const std::optional<std::string>& caFile) {
    Environment env{{"XDG_CONFIG_HOME", config.string()}, {"HOME", home},
                    {"https_proxy", std::nullopt},        {"HTTPS_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt},          {"ALL_PROXY", std::nullopt}};
    // Without `caFile` the map has no SSL_CERT_FILE entry, so it asks neither to set nor to remove
    // it.
    if (caFile) {
        env["SSL_CERT_FILE"] = *caFile;
    }
    return env;
}

}  // namespace quillfern::testing
