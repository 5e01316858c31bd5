// The Objective-C face through the Objective-C runtime, over doubles of the
// platform services.
#include "face_fixture.h"

using namespace face_tests;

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

// DO_NOT_TRACK: the library's error arrives as an NSError with its domain,
// code and description, on the calling thread, before the method returns;
// nothing is sent and the flag stays clear.
QF_TEST(TrackingTurnedOffIsAnsweredOnTheCallingThreadWithItsError) {
    Platform platform;
    platform.environment->set("DO_NOT_TRACK", "1");
    Outcomes outcomes;
    Outcomes* out = &outcomes;
    [[DownloadTracker sharedManager] logDownloadWithCompletionHandler:^(id result, NSError* error) {
      out->record(result, error);
    }];
    QF_REQUIRE(outcomes.count() == 1);
    const Outcomes::Call& call = outcomes.calls[0];
    QF_CHECK(call.thread == std::this_thread::get_id());
    QF_CHECK(call.result == nil);
    QF_REQUIRE(call.error != nil);
    QF_CHECK([[call.error domain] isEqualToString:@"QuillfernErrorDomain"]);
    QF_CHECK([call.error code] == 1);
    QF_CHECK(isText([call.error localizedDescription],
                    "Download tracking is turned off (DO_NOT_TRACK is set)"));
    QF_CHECK(platform.session->tasksCreated() == 0);
    QF_CHECK(!platform.flag());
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
