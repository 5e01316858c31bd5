// A second process for the store tests: writes and reads user defaults and
// reports what its main bundle is.
//
//   set FILE KEY 0|1        store one flag; exit 0 when it was persisted
//   get FILE KEY            print 1 or 0
//   many FILE PREFIX COUNT GO
//                           print "ready", wait until the file GO exists, then
//                           store PREFIX0 .. PREFIX<COUNT-1> as true
//   loop FILE PREFIX        store PREFIX0, PREFIX1, ... until killed, printing
//                           each key once it is persisted
//   fork-while-writing FILE PREFIX FORKS
//                           two threads store PREFIX<thread>-0, -1, ... while
//                           the main thread forks FORKS children that sleep
//                           (each printed as "child PID"); then prints
//                           "writes N" and ends at once, the writers still
//                           writing. The children close their output and
//                           sleep until killed (at most two minutes).
//   main-bundle             print the main bundle's identifier (or "(none)")
//   standard-set KEY        store KEY in the standard user defaults and print
//                           the file used (or "(none)")
//   standard-get KEY        print 1 or 0 from the standard user defaults
//   standard-path           print the standard user defaults' file (or
//                           "(none)") without writing anything
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/linux_services.h"
#include "platform/plist/file_user_defaults.h"

using quillfern::platform::plist_impl::FileUserDefaults;

namespace {

void say(const std::string& line) {
    std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n <= 0) {
            std::_Exit(3);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

int usage() {
    say("usage: plist_helper set|get|many|loop|fork-while-writing|main-bundle|standard-set|"
        "standard-get|standard-path ...");
    return 2;
}

std::string describe(const quillfern::platform::UserDefaults& defaults) {
    auto* file = dynamic_cast<const FileUserDefaults*>(&defaults);
    if (file == nullptr || !file->path()) {
        return "(none)";
    }
    return file->path()->string();
}

int forkWhileWriting(const std::filesystem::path& file, const std::string& prefix, int forks) {
    std::atomic<long> writes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            FileUserDefaults defaults{file};
            for (long i = 0; !stop; ++i) {
                defaults.setBool(true, prefix + std::to_string(t) + "-" + std::to_string(i));
                ++writes;
            }
        });
    }
    while (writes == 0) {
        ::usleep(100);
    }
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::_Exit(5);
        }
        if (pid == 0) {
            ::close(STDOUT_FILENO);
            ::alarm(120);
            for (;;) {
                ::pause();
            }
        }
        say("child " + std::to_string(pid));
        ::usleep(200);
    }
    say("writes " + std::to_string(writes.load()));
    // Ends with the writers in the middle of their work.
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "set" && argc == 5) {
        FileUserDefaults defaults{std::filesystem::path(argv[2])};
        defaults.setBool(std::string_view(argv[4]) == "1", argv[3]);
        return defaults.synchronize() ? 0 : 1;
    }
    if (command == "get" && argc == 4) {
        FileUserDefaults defaults{std::filesystem::path(argv[2])};
        say(defaults.boolForKey(argv[3]) ? "1" : "0");
        return 0;
    }
    if (command == "many" && argc == 6) {
        FileUserDefaults defaults{std::filesystem::path(argv[2])};
        const int count = std::atoi(argv[4]);
        say("ready");
        // Started together, so that the writers really overlap.
        for (int waited = 0; !std::filesystem::exists(argv[5]); ++waited) {
            if (waited > 120'000) {
                return 4;
            }
            ::usleep(1000);
        }
        for (int i = 0; i < count; ++i) {
            defaults.setBool(true, argv[3] + std::to_string(i));
        }
        return defaults.synchronize() ? 0 : 1;
    }
    if (command == "loop" && argc == 4) {
        FileUserDefaults defaults{std::filesystem::path(argv[2])};
        for (long i = 0;; ++i) {
            const std::string key = argv[3] + std::to_string(i);
            defaults.setBool(true, key);
            if (defaults.synchronize()) {
                say(key);
            }
        }
    }
    if (command == "fork-while-writing" && argc == 5) {
        return forkWhileWriting(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (command == "main-bundle" && argc == 2) {
        auto identifier = quillfern::platform::linux_impl::makeMainBundle()->bundleIdentifier();
        say(identifier ? *identifier : "(none)");
        return 0;
    }
    if (command == "standard-set" && argc == 3) {
        auto defaults = quillfern::platform::linux_impl::makeStandardUserDefaults(
            *quillfern::platform::linux_impl::makeMainBundle());
        say(describe(*defaults));
        defaults->setBool(true, argv[2]);
        return defaults->synchronize() ? 0 : 1;
    }
    if (command == "standard-path" && argc == 2) {
        say(describe(*quillfern::platform::linux_impl::makeStandardUserDefaults(
            *quillfern::platform::linux_impl::makeMainBundle())));
        return 0;
    }
    if (command == "standard-get" && argc == 3) {
        auto defaults = quillfern::platform::linux_impl::makeStandardUserDefaults(
            *quillfern::platform::linux_impl::makeMainBundle());
        say(defaults->boolForKey(argv[2]) ? "1" : "0");
        return 0;
    }
    return usage();
}
