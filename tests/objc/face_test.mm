// The Objective-C face through the Objective-C runtime, over doubles of the
// platform services.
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

using quillfern::Error;
using quillfern::ErrorPtr;
using quillfern::testing::FakePlatform;
using quillfern::testing::FakeURLSession;
using quillfern::testing::dataOf;

namespace {

constexpr const char* kBundleId = "org.example.objc";
constexpr const char* kLaunchKey = "org.example.objcAppLaunched";
constexpr const char* kSuccess = "Quillfern: SUCCESS- App Download Tracked";
constexpr const char* kFailure = "Quillfern: Error- App download coule not be tracked";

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

bool isText(id object, const char* text) {
    return [object isKindOfClass:[NSString class]] &&
           [static_cast<NSString*>(object) isEqualToString:[NSString stringWithUTF8String:text]];
}

std::string describe(id object) {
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

FakeURLSession::Answer jsonAnswer() {
    return {dataOf("{\"ok\":true}"), nullptr, nullptr};
}

ErrorPtr makeError(std::string domain, std::int64_t code, Error::UserInfo info) {
    return std::make_shared<const Error>(std::move(domain), code, std::move(info));
}

Method ownMethod(Class cls, SEL selector) {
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

}  // namespace

QF_TEST(SharedManagerIsOneObjectFromManyThreads) {
    // The first access in this process happens here, from all threads at once.
    constexpr int kThreads = 16;
    std::vector<DownloadTracker*> seen(kThreads, nil);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < kThreads) {
                std::this_thread::yield();
            }
            seen[i] = [DownloadTracker sharedManager];
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    DownloadTracker* shared = [DownloadTracker sharedManager];
    QF_REQUIRE(shared != nil);
    QF_CHECK([shared isMemberOfClass:[DownloadTracker class]]);
    QF_CHECK(std::set<DownloadTracker*>(seen.begin(), seen.end()).size() == 1);
    QF_CHECK(seen[0] == shared);
    QF_CHECK([DownloadTracker sharedManager] == shared);
}

QF_TEST(RuntimeListsTheClassWithItsSelectorsAndEncodings) {
    Class cls = objc_getClass("DownloadTracker");
    QF_REQUIRE(cls != Nil);
    QF_CHECK(class_getSuperclass(cls) == [NSObject class]);

    struct Expected {
        const char* selector;
        bool classMethod;
        const char* encoding;
    };
    const Expected expected[] = {
        {"sharedManager", true, "@16@0:8"},
        {"init", false, "@16@0:8"},
        {"logDownloadWithCompletionHandler:", false, "v24@0:8@?16"},
    };
    for (const Expected& e : expected) {
        // The class's own method lists: -init must be an override, not
        // NSObject's inherited one.
        Class owner = e.classMethod ? object_getClass(cls) : cls;
        Method method = ownMethod(owner, sel_registerName(e.selector));
        QF_CHECK_THAT(method != nullptr, e.selector);
        if (method != nullptr) {
            const char* encoding = method_getTypeEncoding(method);
            QF_CHECK_THAT(encoding != nullptr && std::strcmp(encoding, e.encoding) == 0,
                          e.selector << " is " << (encoding ? encoding : "null"));
        }
    }

    // No stored fields: an instance is its NSObject base alone.
    unsigned ivars = 0;
    free(class_copyIvarList(cls, &ivars));
    QF_CHECK(ivars == 0);
    QF_CHECK(class_getInstanceSize(cls) == class_getInstanceSize([NSObject class]));
}

QF_TEST(AlreadyTrackedIsAnsweredOnTheCallingThreadBeforeReturn) {
    Platform platform;
    platform.setFlag();
    Outcomes outcomes;
    Outcomes* out = &outcomes;
    [[DownloadTracker sharedManager] logDownloadWithCompletionHandler:^(id result, NSError* error) {
      out->record(result, error);
    }];
    // Checked right after return: the block has run, once, here.
    QF_REQUIRE(outcomes.count() == 1);
    const Outcomes::Call& call = outcomes.calls[0];
    QF_CHECK(call.thread == std::this_thread::get_id());
    QF_CHECK(call.result == nil);
    QF_REQUIRE(call.error != nil);
    QF_CHECK([call.error isKindOfClass:[NSError class]]);
    QF_CHECK([[call.error domain] isEqualToString:@""]);
    QF_CHECK([call.error code] == 477);
    NSDictionary* info = [call.error userInfo];
    QF_CHECK([info count] == 1);
    QF_CHECK(isText([info objectForKey:NSLocalizedDescriptionKey],
                    "Download already tracked for this app"));
    QF_CHECK(isText([call.error localizedDescription], "Download already tracked for this app"));
    QF_CHECK(platform.session->tasksCreated() == 0);
}

QF_TEST(ResultTextBecomesNSStringAndNothingBecomesNil) {
    struct Case {
        const char* name;
        bool flagSet;
        FakeURLSession::Answer answer;
        const char* result;  // null: nil expected
        bool error;
    };
    const Case cases[] = {
        {.name = "JSON answer",
         .flagSet = false,
         .answer = jsonAnswer(),
         .result = kSuccess,
         .error = false},
        {.name = "no data, no error",
         .flagSet = false,
         .answer = {},
         .result = kFailure,
         .error = false},
        {.name = "already tracked",
         .flagSet = true,
         .answer = {},
         .result = nullptr,
         .error = true},
    };
    for (const Case& c : cases) {
        Platform platform;
        if (c.flagSet) {
            platform.setFlag();
        }
        platform.answer(c.answer);
        Outcomes outcomes;
        Outcomes* out = &outcomes;
        [[DownloadTracker sharedManager]
            logDownloadWithCompletionHandler:^(id result, NSError* error) {
              out->record(result, error);
            }];
        QF_CHECK_THAT(outcomes.waitFor(1), c.name);
        platform.session->waitForCompletions(platform.session->tasksCreated());
        QF_REQUIRE(outcomes.count() == 1);
        const Outcomes::Call& call = outcomes.calls[0];
        if (c.result != nullptr) {
            QF_CHECK_THAT(isText(call.result, c.result), c.name << ": " << describe(call.result));
        } else {
            QF_CHECK_THAT(call.result == nil, c.name << ": " << describe(call.result));
        }
        QF_CHECK_THAT((call.error != nil) == c.error, c.name << ": " << describe(call.error));
        // After the block has returned the library holds neither object.
        QF_CHECK_THAT(call.result == nil || [call.result retainCount] == 1, c.name);
        QF_CHECK_THAT(call.error == nil || [call.error retainCount] == 1, c.name);
    }
}

QF_TEST(SessionErrorIsMirroredAsNSError) {
    ErrorPtr underlying =
        makeError("org.example.inner", 7, {{"NSLocalizedDescription", std::string("inner")}});
    Error::UserInfo info{
        {"NSLocalizedDescription", std::string("Gr\xC3\xBC\xC3\x9F"
                                               "e \xE2\x98\x83")},
        {"NSErrorFailingURLStringKey",
         std::string("https://example.invalid/api/api/download-check")},
        {"NSUnderlyingError", underlying},
        {"BadText", std::string("a\xFF"
                                "b\xE2\x82")},
        {"Count", std::int64_t{-3}},
        {"Ratio", 0.5},
        {"Flag", true},
        {"Bytes", std::vector<std::uint8_t>{1, 2, 3}},
        {"List", std::vector<std::any>{std::string("x"), std::int64_t{2}}},
        {"Nested", std::map<std::string, std::any>{{"k", std::string("v")}}},
        {"Unrepresentable", std::chrono::seconds(1)},
    };
    ErrorPtr sessionError = makeError("NSURLErrorDomain", -1004, info);

    Platform platform;
    platform.answer({nullptr, nullptr, sessionError});
    Outcomes outcomes;
    Outcomes* out = &outcomes;
    [[DownloadTracker sharedManager] logDownloadWithCompletionHandler:^(id result, NSError* error) {
      out->record(result, error);
    }];
    QF_REQUIRE(outcomes.waitFor(1));
    const Outcomes::Call& call = outcomes.calls[0];
    QF_CHECK(isText(call.result, kFailure));
    NSError* error = call.error;
    QF_REQUIRE(error != nil);
    QF_CHECK([[error domain] isEqualToString:@"NSURLErrorDomain"]);
    QF_CHECK([error code] == -1004);
    NSDictionary* ui = [error userInfo];
    // Apple's key texts become GNUstep's constants, so Foundation finds them.
    QF_CHECK_THAT(isText([error localizedDescription], "Gr\xC3\xBC\xC3\x9F"
                                                       "e \xE2\x98\x83"),
                  describe(ui));
    QF_CHECK(isText([ui objectForKey:NSURLErrorFailingURLStringErrorKey],
                    "https://example.invalid/api/api/download-check"));
    NSError* inner = [ui objectForKey:NSUnderlyingErrorKey];
    QF_CHECK([inner isKindOfClass:[NSError class]] &&
             [[inner domain] isEqualToString:@"org.example.inner"] && [inner code] == 7 &&
             isText([inner localizedDescription], "inner"));
    // Ill-formed UTF-8 keeps the readable characters.
    QF_CHECK_THAT(isText([ui objectForKey:@"BadText"], "a\xEF\xBF\xBD"
                                                       "b\xEF\xBF\xBD"),
                  describe([ui objectForKey:@"BadText"]));
    QF_CHECK([[ui objectForKey:@"Count"] isEqual:[NSNumber numberWithLongLong:-3]]);
    QF_CHECK([[ui objectForKey:@"Ratio"] isEqual:[NSNumber numberWithDouble:0.5]]);
    QF_CHECK([[ui objectForKey:@"Flag"] isEqual:[NSNumber numberWithBool:YES]]);
    const std::uint8_t bytes[] = {1, 2, 3};
    QF_CHECK([[ui objectForKey:@"Bytes"] isEqual:[NSData dataWithBytes:bytes length:3]]);
    NSArray* expectedList = [NSArray arrayWithObjects:@"x", [NSNumber numberWithLongLong:2], nil];
    QF_CHECK([[ui objectForKey:@"List"] isEqual:expectedList]);
    QF_CHECK([[ui objectForKey:@"Nested"] isEqual:[NSDictionary dictionaryWithObject:@"v"
                                                                              forKey:@"k"]]);
    QF_CHECK([ui objectForKey:@"Unrepresentable"] == nil);
    QF_CHECK_THAT([ui count] == 10, describe(ui));
}

QF_TEST(OneCppErrorIsAlwaysTheSameNSError) {
    Platform platform;
    ErrorPtr inner = makeError("org.example.inner", 1, {});
    ErrorPtr outer = makeError("NSURLErrorDomain", -1001, {{"NSUnderlyingError", inner}});
    const std::weak_ptr<const Error> innerAlive = inner;
    const std::weak_ptr<const Error> outerAlive = outer;
    // Two requests answered with the same outer error, a third with the inner one.
    std::atomic<int> answered{0};
    platform.session->setResponder([&](const quillfern::platform::URLRequest&) {
        return FakeURLSession::Answer{nullptr, nullptr, ++answered <= 2 ? outer : inner};
    });
    {
        Outcomes outcomes;
        Outcomes* out = &outcomes;
        for (int i = 0; i < 3; ++i) {
            [[DownloadTracker sharedManager]
                logDownloadWithCompletionHandler:^(id result, NSError* error) {
                  out->record(result, error);
                }];
            QF_REQUIRE(outcomes.waitFor(static_cast<std::size_t>(i + 1)));
        }
        QF_REQUIRE(platform.session->waitForCompletions(3));
        NSError* first = outcomes.calls[0].error;
        NSError* second = outcomes.calls[1].error;
        NSError* third = outcomes.calls[2].error;
        QF_REQUIRE(first != nil && second != nil && third != nil);
        QF_CHECK(first == second);
        QF_CHECK(first != third);
        QF_CHECK([first isKindOfClass:[NSError class]]);
        QF_CHECK([[first userInfo] objectForKey:NSUnderlyingErrorKey] == third);
        // A copy is an error of its own; letting it go leaves the original.
        NSError* copied = [first copy];
        QF_CHECK([copied code] == -1001);
        [copied release];

        // The library keeps no reference after the blocks have returned:
        // what holds the objects is the test's record and first's user info.
        QF_CHECK_THAT([first retainCount] == 2, [first retainCount]);
        QF_CHECK_THAT([third retainCount] == 2, [third retainCount]);

        // The objects keep their C++ errors alive, which keeps them the same.
        platform.session->setResponder(nullptr);
        inner.reset();
        outer.reset();
        QF_CHECK(!innerAlive.expired() && !outerAlive.expired());
    }
    // With the objects gone, so are the C++ errors.
    QF_CHECK(innerAlive.expired());
    QF_CHECK(outerAlive.expired());
}

QF_TEST(OutcomesFromTheSessionArriveOnItsThread) {
    struct Case {
        const char* name;
        FakeURLSession::Answer answer;
        const char* result;
    };
    const Case cases[] = {
        {.name = "success", .answer = jsonAnswer(), .result = kSuccess},
        {.name = "failure", .answer = {dataOf("not json"), nullptr, nullptr}, .result = kFailure},
    };
    for (const Case& c : cases) {
        Platform platform;
        platform.answer(c.answer);
        Outcomes outcomes;
        Outcomes* out = &outcomes;
        [[DownloadTracker sharedManager]
            logDownloadWithCompletionHandler:^(id result, NSError* error) {
              out->record(result, error);
            }];
        QF_REQUIRE(outcomes.waitFor(1));
        const Outcomes::Call& call = outcomes.calls[0];
        QF_CHECK_THAT(call.thread == platform.session->callbackThreadId(), c.name);
        QF_CHECK_THAT(isText(call.result, c.result), c.name << ": " << describe(call.result));
        QF_CHECK_THAT(platform.flag() == (std::strcmp(c.result, kSuccess) == 0), c.name);
    }
}

// The silent path: the report cannot be encoded, so nothing is sent and the
// block is never called.
class FailingWriter : public quillfern::platform::JSONSerialization {
  public:
    quillfern::platform::DataPtr dataWithJSONObject(const quillfern::platform::Dictionary&,
                                                    unsigned, ErrorPtr& error) override {
        error = makeError("NSCocoaErrorDomain", 3851, {});
        return nullptr;
    }
    std::optional<quillfern::platform::JSONTopLevel> JSONObjectWithData(
        std::span<const std::uint8_t>, unsigned, ErrorPtr&) override {
        return std::nullopt;
    }
};

QF_TEST(BlockIsReleasedExactlyOnceOnEveryPath) {
    struct Case {
        const char* name;
        bool flagSet;
        bool writerFails;
        FakeURLSession::Answer answer;
        std::size_t calls;
        int heldAfterReturn;  // block copies the library holds once the call has returned
    };
    const Case cases[] = {
        {.name = "already tracked",
         .flagSet = true,
         .writerFails = false,
         .answer = {},
         .calls = 1,
         .heldAfterReturn = 0},
        {.name = "success",
         .flagSet = false,
         .writerFails = false,
         .answer = jsonAnswer(),
         .calls = 1,
         .heldAfterReturn = 1},
        {.name = "session error",
         .flagSet = false,
         .writerFails = false,
         .answer = {nullptr, nullptr, makeError("NSURLErrorDomain", -1001, {})},
         .calls = 1,
         .heldAfterReturn = 1},
        {.name = "no data, no error",
         .flagSet = false,
         .writerFails = false,
         .answer = {},
         .calls = 1,
         .heldAfterReturn = 1},
        {.name = "not JSON",
         .flagSet = false,
         .writerFails = false,
         .answer = {dataOf("<html>"), nullptr, nullptr},
         .calls = 1,
         .heldAfterReturn = 1},
        {.name = "nothing sent",
         .flagSet = false,
         .writerFails = true,
         .answer = {},
         .calls = 0,
         .heldAfterReturn = 0},
    };
    for (const Case& c : cases) {
        Platform platform;
        std::optional<quillfern::platform::ScopedServicesOverride> writer;
        if (c.writerFails) {
            quillfern::platform::Services services;
            services.jsonSerialization = [] { return std::make_shared<FailingWriter>(); };
            writer.emplace(std::move(services));
        }
        if (c.flagSet) {
            platform.setFlag();
        }
        // The session answers only when the test lets it.
        std::mutex gate;
        gate.lock();
        const FakeURLSession::Answer answer = c.answer;
        platform.session->setResponder([&gate, answer](const quillfern::platform::URLRequest&) {
            std::lock_guard wait(gate);
            return answer;
        });
        Probe::Counts counts;
        Outcomes outcomes;
        Outcomes* out = &outcomes;
        qftest::resetBlockCalls();
        {
            Probe probe(&counts);
            [[DownloadTracker sharedManager]
                logDownloadWithCompletionHandler:^(id result, NSError* error) {
                  out->record(probe.state == Probe::kAlive ? result : nil, error);
                }];
        }
        // The caller's probe and its stack block are gone: what is left is the library's copy.
        QF_CHECK_THAT(counts.live == c.heldAfterReturn,
                      c.name << ": " << counts.live.load() << " held");
        gate.unlock();
        if (c.calls > 0) {
            QF_CHECK_THAT(outcomes.waitFor(c.calls), c.name);
        }
        // The session lets go of its callback before it counts a completion.
        QF_CHECK_THAT(platform.session->waitForCompletions(platform.session->tasksCreated()),
                      c.name);
        QF_CHECK_THAT(outcomes.count() == c.calls, c.name << ": " << outcomes.count() << " calls");
        QF_CHECK_THAT(counts.live == 0,
                      c.name << ": " << counts.live.load() << " copies never released");
        QF_CHECK_THAT(counts.destroyedTwice == 0, c.name << ": disposed twice");
        const qftest::BlockCalls calls = qftest::blockCalls();
        QF_CHECK_THAT(
            calls.copies == 1 && calls.releases == 1,
            c.name << ": " << calls.copies << " copies, " << calls.releases << " releases");
        if (c.calls > 0 && !c.flagSet) {
            QF_CHECK_THAT(outcomes.calls[0].result != nil,
                          c.name << ": the block's copy was damaged");
        }
    }
}

namespace {

// Starts a call with a block on this function's stack frame, which is gone
// by the time the session answers. The block captures a C++ string (copied by
// the block's copy helper) and an int (copied bit for bit).
__attribute__((noinline)) void logFromAFrameThatReturns(Outcomes* out, int number) {
    const std::string text = "number " + std::to_string(number);
    [[DownloadTracker sharedManager] logDownloadWithCompletionHandler:^(id, NSError* error) {
      out->record([NSString stringWithFormat:@"%s/%d", text.c_str(), number], error);
    }];
}

__attribute__((noinline)) void overwriteTheStack() {
    volatile unsigned char scratch[16384];
    for (std::size_t i = 0; i < sizeof scratch; ++i) {
        scratch[i] = 0xA5;
    }
}

}  // namespace

QF_TEST(AStackBlockStillWorksWhenItsFrameIsGone) {
    Platform platform;
    std::mutex gate;
    gate.lock();
    platform.session->setResponder([&](const quillfern::platform::URLRequest&) {
        std::lock_guard wait(gate);  // answers only once the caller's frame is gone
        return FakeURLSession::Answer{};
    });
    Outcomes outcomes;
    logFromAFrameThatReturns(&outcomes, 42);
    overwriteTheStack();
    QF_CHECK(outcomes.count() == 0);
    gate.unlock();
    QF_REQUIRE(outcomes.waitFor(1));
    QF_CHECK_THAT(isText(outcomes.calls[0].result, "number 42/42"),
                  describe(outcomes.calls[0].result));
}

QF_TEST(AnInstanceMadeWithInitSharesTheLaunchFlag) {
    DownloadTracker* own = [[DownloadTracker alloc] init];
    QF_REQUIRE(own != nil);
    QF_CHECK(own != [DownloadTracker sharedManager]);
    struct Case {
        const char* name;
        DownloadTracker* writer;  // sets the flag through a successful answer
        DownloadTracker* reader;  // then finds it set
    };
    const Case cases[] = {
        {.name = "own instance writes, shared reads",
         .writer = own,
         .reader = [DownloadTracker sharedManager]},
        {.name = "shared writes, own instance reads",
         .writer = [DownloadTracker sharedManager],
         .reader = own},
    };
    for (const Case& c : cases) {
        Platform platform;
        platform.answer(jsonAnswer());
        Outcomes outcomes;
        Outcomes* out = &outcomes;
        [c.writer logDownloadWithCompletionHandler:^(id result, NSError* error) {
          out->record(result, error);
        }];
        QF_REQUIRE(outcomes.waitFor(1));
        QF_CHECK_THAT(isText(outcomes.calls[0].result, kSuccess), c.name);
        QF_CHECK_THAT(platform.flag(), c.name);
        [c.reader logDownloadWithCompletionHandler:^(id result, NSError* error) {
          out->record(result, error);
        }];
        QF_REQUIRE(outcomes.count() == 2);  // answered before return
        QF_CHECK_THAT(outcomes.calls[1].result == nil && [outcomes.calls[1].error code] == 477,
                      c.name);
        QF_CHECK_THAT(platform.session->tasksCreated() == 1, c.name);
    }
    [own release];
}

QF_TEST(WhatTheBlockThrowsOrRaisesStaysInTheLibrary) {
    struct Case {
        const char* name;
        bool flagSet;  // answered on the calling thread, else on the session's
        bool cxx;      // a C++ exception, else an Objective-C one
    };
    const Case cases[] = {
        {.name = "NSException, calling thread", .flagSet = true, .cxx = false},
        {.name = "NSException, session thread", .flagSet = false, .cxx = false},
        {.name = "C++ exception, calling thread", .flagSet = true, .cxx = true},
        {.name = "C++ exception, session thread", .flagSet = false, .cxx = true},
    };
    for (const Case& c : cases) {
        Platform platform;
        if (c.flagSet) {
            platform.setFlag();
        }
        Probe::Counts counts;
        std::atomic<int> calls{0};
        std::atomic<int>* callCount = &calls;
        const bool cxx = c.cxx;
        bool returned = false;
        @try {
            Probe probe(&counts);
            [[DownloadTracker sharedManager] logDownloadWithCompletionHandler:^(id, NSError*) {
              ++*callCount;
              if (cxx) {
                  throw std::runtime_error("from the block");
              }
              [NSException raise:NSInternalInconsistencyException format:@"probe %u", probe.state];
            }];
            returned = true;
        } @catch (id) {
        }
        QF_CHECK_THAT(returned, c.name);
        QF_CHECK_THAT(platform.session->waitForCompletions(platform.session->tasksCreated()),
                      c.name);
        QF_CHECK_THAT(calls == 1, c.name);
        QF_CHECK_THAT(counts.live == 0 && counts.destroyedTwice == 0, c.name);
    }
    // The session thread still delivers afterwards.
    Platform platform;
    platform.answer(jsonAnswer());
    Outcomes outcomes;
    Outcomes* out = &outcomes;
    [[DownloadTracker sharedManager] logDownloadWithCompletionHandler:^(id result, NSError* error) {
      out->record(result, error);
    }];
    QF_REQUIRE(outcomes.waitFor(1));
    QF_CHECK(isText(outcomes.calls[0].result, kSuccess));
}

QF_TEST(ANilBlockStillSendsTheReport) {
    Platform platform;
    platform.answer(jsonAnswer());
    [[DownloadTracker sharedManager] logDownloadWithCompletionHandler:nil];
    QF_REQUIRE(platform.session->waitForCompletions(1));
    QF_CHECK(platform.session->requests().size() == 1);
    QF_CHECK(platform.flag());
}
