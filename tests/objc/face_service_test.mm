// The Objective-C face over the real URL session, JSON layer and defaults
// file, against the local HTTPS tracking service.
#import <quillfern/DownloadTracker+ObjC.h>

#import <Foundation/Foundation.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "objc_test.h"
#include "platform/curl/curl_url_session.h"
#include "platform/plist/file_user_defaults.h"
#include "support/doubles.h"
#include "support/endpoint_service.h"
#include "support/process.h"
#include "support/tracking_service.h"

using quillfern::platform::curl_impl::CurlURLSession;
using quillfern::platform::plist_impl::FileUserDefaults;
using quillfern::testing::RecordedRequest;
using quillfern::testing::ScriptedAnswer;

namespace {

constexpr const char* kBundleId = "org.example.objcservice";
constexpr const char* kLaunchKey = "org.example.objcserviceAppLaunched";

// The compiled endpoint's host and port.
// The production session and defaults file, with the endpoint's connections
// sent to the local service.
struct ServiceRoad {
    quillfern::testing::TempDir temp;
    quillfern::testing::TrackingService service{quillfern::testing::endpointServiceOptions()};
    std::string defaultsPath = temp.path() + "/" + kBundleId + ".plist";
    std::shared_ptr<quillfern::testing::FakeBundle> bundle =
        std::make_shared<quillfern::testing::FakeBundle>();
    std::shared_ptr<CurlURLSession> session;
    std::shared_ptr<FileUserDefaults> defaults = std::make_shared<FileUserDefaults>(defaultsPath);
    std::optional<quillfern::platform::ScopedServicesOverride> installed;

    ServiceRoad() {
        bundle->identifier = kBundleId;
        session =
            std::make_shared<CurlURLSession>(quillfern::testing::endpointSessionOptions(service));

        quillfern::testing::FakeDeviceFacts facts;
        facts.name = "Objective-C Host";
        facts.systemVersion = "12";
        quillfern::platform::Services services;
        services.standardUserDefaults = [d = defaults] { return d; };
        services.mainBundle = [b = bundle] { return b; };
        services.newDevice = [facts] {
            return std::make_unique<quillfern::testing::FakeDevice>(facts);
        };
        services.sharedSession = [s = session] { return s; };
        installed.emplace(std::move(services));
    }

    bool flagInFile() const { return FileUserDefaults(defaultsPath).boolForKey(kLaunchKey); }
};

// One block call, with its objects retained.
struct Answer {
    std::mutex mutex;
    std::condition_variable arrived;
    bool called = false;
    id result = nil;
    NSError* error = nil;
    std::thread::id thread;

    ~Answer() {
        [result release];
        [error release];
    }
    void record(id r, NSError* e) {
        std::lock_guard lock(mutex);
        result = [r retain];
        error = [e retain];
        thread = std::this_thread::get_id();
        called = true;
        arrived.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return called; });
    }
};

void logDownload(DownloadTracker* tracker, Answer* answer) {
    [tracker logDownloadWithCompletionHandler:^(id result, NSError* error) {
      answer->record(result, error);
    }];
}

bool isText(id object, NSString* text) {
    return [object isKindOfClass:[NSString class]] &&
           [static_cast<NSString*>(object) isEqualToString:text];
}

std::string describe(id object) {
    return object == nil ? "nil" : [[object description] UTF8String];
}

}  // namespace

QF_TEST(OutcomesThroughTheServiceArriveOnTheSessionThread) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        bool tracked;
        const char* domain;  // of the error when not tracked
        NSInteger code;
    };
    const Case cases[] = {
        {.name = "JSON object",
         .answer = ScriptedAnswer::text(200, "{\"stored\":true}"),
         .tracked = true,
         .domain = nullptr,
         .code = 0},
        {.name = "HTML page",
         .answer = ScriptedAnswer::text(200, "<html></html>", "text/html"),
         .tracked = false,
         .domain = "NSCocoaErrorDomain",
         .code = 3840},
        {.name = "service unavailable",
         .answer = ScriptedAnswer::text(503, "{}"),
         .tracked = false,
         .domain = "NSURLErrorDomain",
         .code = -1011},
    };
    for (const Case& c : cases) {
        ServiceRoad road;
        road.service.setHandler([&](const RecordedRequest&) { return c.answer; });
        Answer answer;
        logDownload([DownloadTracker sharedManager], &answer);
        QF_REQUIRE(answer.wait());
        QF_CHECK_THAT(answer.thread == road.session->sessionThreadId(), c.name);
        QF_CHECK_THAT(answer.thread != std::this_thread::get_id(), c.name);
        QF_CHECK_THAT(road.service.requestCount() == 1, c.name);
        if (c.tracked) {
            QF_CHECK_THAT(isText(answer.result, @"Quillfern: SUCCESS- App Download Tracked"),
                          c.name << ": " << describe(answer.result));
            QF_CHECK_THAT(answer.error == nil, c.name << ": " << describe(answer.error));
            QF_CHECK_THAT(road.flagInFile(), c.name);
        } else {
            QF_CHECK_THAT(
                isText(answer.result, @"Quillfern: Error- App download coule not be tracked"),
                c.name << ": " << describe(answer.result));
            QF_CHECK_THAT([answer.error isKindOfClass:[NSError class]] &&
                              [[answer.error domain]
                                  isEqualToString:[NSString stringWithUTF8String:c.domain]] &&
                              [answer.error code] == c.code,
                          c.name << ": " << describe(answer.error));
            QF_CHECK_THAT([[answer.error localizedDescription] length] > 0, c.name);
            QF_CHECK_THAT(!road.flagInFile(), c.name);
        }
    }
}

QF_TEST(AfterASuccessBothKindsOfInstanceAreAnsweredAsAlreadyTracked) {
    ServiceRoad road;
    Answer first;
    DownloadTracker* own = [[DownloadTracker alloc] init];
    logDownload(own, &first);
    QF_REQUIRE(first.wait());
    QF_CHECK(isText(first.result, @"Quillfern: SUCCESS- App Download Tracked"));
    QF_CHECK(road.flagInFile());

    DownloadTracker* const trackers[] = {[DownloadTracker sharedManager], own};
    for (DownloadTracker* tracker : trackers) {
        Answer again;
        logDownload(tracker, &again);
        QF_CHECK(again.called);  // before the call returned
        QF_CHECK(again.result == nil);
        QF_CHECK([again.error code] == 477 && [[again.error domain] isEqualToString:@""]);
    }
    QF_CHECK(road.service.requestCount() == 1);
    [own release];
}
