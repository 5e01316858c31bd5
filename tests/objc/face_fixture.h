// What the tests of the Objective-C face share: the platform doubles set up
// for one app, the outcomes of completion blocks, and a probe of block copies.
#pragma once

#import <quillfern/DownloadTracker+ObjC.h>

#import <Foundation/Foundation.h>

#include <objc/runtime.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "block_calls.h"
#include "objc_test.h"
#include "support/doubles.h"

namespace face_tests {

using quillfern::Error;
using quillfern::ErrorPtr;
using quillfern::testing::FakePlatform;
using quillfern::testing::FakeURLSession;
using quillfern::testing::dataOf;

inline constexpr const char* kBundleId = "org.example.objc";
inline constexpr const char* kLaunchKey = "org.example.objcAppLaunched";
inline constexpr const char* kSuccess = "Quillfern: SUCCESS- App Download Tracked";
inline constexpr const char* kFailure = "Quillfern: Error- App download coule not be tracked";

// What the completion blocks of one test received. Objects are retained.
struct Outcomes {
    struct Call {
        id result = nil;
        NSError* error = nil;
        std::thread::id thread;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;

    ~Outcomes() {
        for (Call& call : calls) {
            [call.result release];
            [call.error release];
        }
    }

    void record(id result, NSError* error) {
        std::lock_guard lock(mutex);
        calls.push_back({[result retain], [error retain], std::this_thread::get_id()});
        changed.notify_all();
    }

    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return calls.size() >= count; });
    }

    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// A C++ object that counts its live copies. A block that captures one by
// value holds a copy of its own, made by the block's copy helper and destroyed
// by its dispose helper, so the count shows whether a block copy is alive and
// when it is released; a copy destroyed twice is counted as well. (Objective-C
// objects would not do: this block runtime does not retain the objects a
// block captures.)
struct Probe {
    struct Counts {
        std::atomic<int> live{0};
        std::atomic<int> destroyedTwice{0};
    };
    static constexpr std::uint32_t kAlive = 0x600DF00D;
    static constexpr std::uint32_t kDead = 0xDEADDEAD;

    Counts* counts;
    std::uint32_t state = kAlive;

    explicit Probe(Counts* c) : counts(c) { ++counts->live; }
    Probe(const Probe& other) : counts(other.counts) { ++counts->live; }
    Probe& operator=(const Probe&) = delete;
    ~Probe() {
        if (state != kAlive) {
            ++counts->destroyedTwice;
        }
        state = kDead;
        --counts->live;
    }
};

inline bool isText(id object, const char* text) {
    return [object isKindOfClass:[NSString class]] &&
           [static_cast<NSString*>(object) isEqualToString:[NSString stringWithUTF8String:text]];
}

inline std::string describe(id object) {
    if (object == nil) {
        return "nil";
    }
    const char* text = [[object description] UTF8String];
    return text != nullptr ? text : "?";
}

// A platform whose app has a bundle identifier and an answering session.
struct Platform : FakePlatform {
    Platform() {
        bundle->identifier = kBundleId;
        device->name = "Test Device";
        device->systemVersion = "12.0";
    }
    void answer(FakeURLSession::Answer reply) {
        session->setResponder([reply](const quillfern::platform::URLRequest&) { return reply; });
    }
    void setFlag() { defaults->set(kLaunchKey, true); }
    bool flag() { return defaults->get(kLaunchKey).value_or(false); }
};

inline FakeURLSession::Answer jsonAnswer() {
    return {dataOf("{\"ok\":true}"), nullptr, nullptr};
}

inline ErrorPtr makeError(std::string domain, std::int64_t code, Error::UserInfo info) {
    return std::make_shared<const Error>(std::move(domain), code, std::move(info));
}

inline Method ownMethod(Class cls, SEL selector) {
    unsigned count = 0;
    Method* methods = class_copyMethodList(cls, &count);
    Method found = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        if (sel_isEqual(method_getName(methods[i]), selector)) {
            found = methods[i];
        }
    }
    free(methods);
    return found;
}

}  // namespace face_tests
