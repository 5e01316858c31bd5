// The other process of the store fault tests.
//
//   store_fault_helper hold-lock LOCKFILE
//       Takes the exclusive lock the defaults file's writers take, prints
//       "locked" and holds it until its standard input closes.
//   store_fault_helper write-limited FILE LIMIT KEY
//       With files limited to LIMIT bytes (RLIMIT_FSIZE, so that writing
//       more fails with EFBIG), sets KEY to true in the defaults FILE and
//       prints "synchronized=<0|1> reads=<0|1>".
//   store_fault_helper read FILE KEY
//       Prints how the defaults FILE reads KEY: "set", "clear" or "unknown"
//       (the file is too large to be read).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/plist/file_user_defaults.h"

namespace {

int holdLock(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::perror("lock");
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

int writeLimited(const char* path, const char* limit, const char* key) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t bytes = std::strtoull(limit, nullptr, 10);
    const rlimit rl{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    quillfern::platform::plist_impl::FileUserDefaults defaults{std::filesystem::path(path)};
    defaults.setBool(true, key);
    const bool synchronized = defaults.synchronize();
    std::printf("synchronized=%d reads=%d\n", synchronized ? 1 : 0,
                defaults.boolForKey(key) ? 1 : 0);
    return 0;
}

int read(const char* path, const char* key) {
    quillfern::platform::plist_impl::FileUserDefaults defaults{std::filesystem::path(path)};
    const std::optional<bool> value = defaults.boolForKeyIfKnown(key);
    std::printf("%s\n", !value ? "unknown" : *value ? "set" : "clear");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold-lock" && argc == 3) {
        return holdLock(argv[2]);
    }
    if (mode == "write-limited" && argc == 5) {
        return writeLimited(argv[2], argv[3], argv[4]);
    }
    if (mode == "read" && argc == 4) {
        return read(argv[2], argv[3]);
    }
    std::fprintf(stderr,
                 "usage: store_fault_helper hold-lock LOCKFILE | write-limited FILE LIMIT KEY | "
                 "read FILE KEY\n");
    return 2;
}
