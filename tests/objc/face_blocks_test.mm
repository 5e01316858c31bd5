// The Objective-C face's blocks: released exactly once on every path, kept
// alive when their frame is gone, and nothing they throw or raise leaves the
// library; an instance made with -init, and a nil block.
#include "face_fixture.h"

using namespace face_tests;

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
