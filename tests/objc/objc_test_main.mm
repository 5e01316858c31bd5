#include "objc_test.h"

#import <Foundation/NSAutoreleasePool.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace qftest {
namespace {

struct Case {
    const char* name;
    TestFunction function;
};

std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

int failuresOfCurrentCase = 0;

}  // namespace

Registration::Registration(const char* name, TestFunction function) {
    cases().push_back({name, function});
}

void fail(const char* file, int line, const std::string& message) {
    ++failuresOfCurrentCase;
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, message.c_str());
}

}  // namespace qftest

// Usage: runner [--list | NAME...]. Without names every case runs.
int main(int argc, char** argv) {
    using namespace qftest;
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Case& c : cases()) {
            std::printf("%s\n", c.name);
        }
        std::fflush(stdout);
        return 0;
    }
    std::vector<const Case*> selected;
    for (int i = 1; i < argc; ++i) {
        const Case* found = nullptr;
        for (const Case& c : cases()) {
            if (std::strcmp(c.name, argv[i]) == 0) {
                found = &c;
            }
        }
        if (found == nullptr) {
            std::fprintf(stderr, "no test named %s\n", argv[i]);
            return 2;
        }
        selected.push_back(found);
    }
    if (argc == 1) {
        for (const Case& c : cases()) {
            selected.push_back(&c);
        }
    }
    int passed = 0;
    int failed = 0;
    for (const Case* c : selected) {
        failuresOfCurrentCase = 0;
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        c->function();
        [pool release];
        if (failuresOfCurrentCase == 0) {
            ++passed;
            std::printf("[ OK ] %s\n", c->name);
        } else {
            ++failed;
            std::printf("[FAIL] %s\n", c->name);
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 && !selected.empty() ? 0 : 1;
}
