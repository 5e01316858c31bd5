// The download-check request and the road to the completion handler, with the
// platform's session replaced by a double.
#include <quillfern/DownloadTracker.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

#include "download_check/download_check_request.h"
#include "download_check/download_report.h"
#include "support/doubles.h"
#include "support/json_text.h"
#include "tracker/completion.h"
#include "tracker/tracker_access.h"

namespace quillfern {
namespace {

using testing::dataOf;
using testing::FakePlatform;
using testing::FakeURLSession;
using testing::textOf;

// Gives each test a fresh set of platform doubles with a complete bundle and device, so a test
// changes only the facts it is about. The tracker is the shared instance and is not made anew.
class DownloadCheckTest : public ::testing::Test {
  protected:
    DownloadCheckTest() {
        platform.bundle->identifier = "org.example.app";
        platform.bundle->info = std::make_shared<const platform::Dictionary>(platform::Dictionary{
            {"CFBundleName", std::string("Example")},
            {"CFBundleShortVersionString", std::string("2.1")},
            {"CFBundleVersion", std::string("37")},
        });
        platform::UUID id;
        id.bytes.fill(0xAB);
        platform.device->identifierForVendor = id;
        platform.device->name = "Test machine";
        platform.device->systemVersion = "12";
    }

    // The body is captured by value because the responder runs after this method has returned. The
    // answer has neither a response object nor an error, so the body alone decides.
    void answerWith(std::string body) {
        platform.session->setResponder([body](const platform::URLRequest&) {
            return FakeURLSession::Answer{dataOf(body), nullptr, nullptr};
        });
    }

    // The key is the bundle identifier set in the constructor followed by "AppLaunched"; a test
    // that changes the identifier can't use this helper. A missing key reads as false.
    bool flag() { return platform.defaults->get("org.example.appAppLaunched").value_or(false); }

    FakePlatform platform;
    DownloadTracker& tracker = DownloadTracker::sharedManager();
};

TEST_F(DownloadCheckTest, TheRequestIsAJsonPostOfTheSixTextsWithOneContentTypeField) {
    // CFBundleShortVersionString is left out on purpose, and the name mixes characters that need
    // escaping with UTF-8 sequences of two, three and four bytes.
    platform.bundle->info = std::make_shared<const platform::Dictionary>(platform::Dictionary{
        {"CFBundleName",
         std::string("Quote \" back \\ line\nbreak \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
        {"CFBundleVersion", std::string("\t7 ")},
    });
    // A null handler is allowed: the request is still sent and the run completes.
    tracker.logDownload(nullptr);
    ASSERT_TRUE(platform.session->waitForCompletions(1));
    std::vector<platform::URLRequest> requests = platform.session->requests();
    ASSERT_EQ(requests.size(), 1u);
    const platform::URLRequest& request = requests[0];

    EXPECT_EQ(request.url.absoluteString(), download_check::endpointText());
    EXPECT_TRUE(request.url.absoluteString().starts_with("https://"));
    EXPECT_TRUE(request.url.absoluteString().ends_with("/api/api/download-check"));
    EXPECT_EQ(request.httpMethod, "POST");
    EXPECT_EQ(request.cachePolicy, platform::CachePolicy::UseProtocolCachePolicy);
    EXPECT_EQ(static_cast<int>(request.cachePolicy), 0);
    EXPECT_EQ(request.timeoutInterval, 60.0);
    // Exactly one header field is set on the request, so nothing else may be added here without
    // changing this test.
    ASSERT_EQ(request.allHTTPHeaderFields.size(), 1u);
    EXPECT_EQ(request.allHTTPHeaderFields[0].first, "Content-Type");
    EXPECT_EQ(request.allHTTPHeaderFields[0].second, "application/x-www-form-urlencoded");

    ASSERT_NE(request.httpBody, nullptr);
    std::string body(request.httpBody->begin(), request.httpBody->end());
    // Checked on the raw text, since whitespace between tokens would be lost once the body is
    // parsed.
    EXPECT_TRUE(testing::isCompactJSON(body)) << body;
    nlohmann::json parsed = nlohmann::json::parse(body);
    ASSERT_TRUE(parsed.is_object());
    // The missing short version becomes an empty text, so BuildVersion is "Version: " then "."
    // then "\t7 ". The tab and the trailing space are kept, not trimmed.
    EXPECT_EQ(parsed,
              (nlohmann::json{
                  {"DeviceId", "ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB"},
                  {"BundleId", "org.example.app"},
                  {"BuildVersion", "Version: .\t7 "},
                  {"AppName", "Quote \" back \\ line\nbreak \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                  {"osVersion", "12"},
                  {"ModelNumber", "Test machine"},
              }));
}

TEST_F(DownloadCheckTest, EveryTextAFallbackStillGivesSixMembers) {
    platform.bundle->identifier.reset();
    platform.bundle->info.reset();
    platform.device->identifierForVendor.reset();
    platform.device->name.reset();
    platform.device->systemVersion.reset();
    tracker.logDownload(nullptr);
    ASSERT_TRUE(platform.session->waitForCompletions(1));
    const auto& body = *platform.session->requests().at(0).httpBody;
    nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end());
    // No member is dropped when its source is missing. The device, bundle and app name have
    // default texts, while osVersion and ModelNumber become empty strings and the two missing
    // versions leave just the dot.
    EXPECT_EQ(parsed, (nlohmann::json{
                          {"DeviceId", "Default Device ID"},
                          {"BundleId", "Default Bundle ID"},
                          {"BuildVersion", "Version: ."},
                          {"AppName", "Default App Name"},
                          {"osVersion", ""},
                          {"ModelNumber", ""},
                      }));
}

TEST_F(DownloadCheckTest, AnEndpointThatDoesNotParseEndsSilently) {
    // The token is moved into the handler, which then holds the only strong reference. Once the
    // weak pointer has expired, the handler and its copies are known to be destroyed.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int calls = 0;
    // Called directly because logDownload offers no way to pass another endpoint.
    download_check::startDownloadCheck(
        tracker, [&calls, token = std::move(token)](std::any, ErrorPtr) { ++calls; },
        "no url at all");
    EXPECT_EQ(platform.session->tasksCreated(), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(watch.expired());  // the handler was let go, not kept
    // Compared with nullopt and not false: the key must not have been written at all.
    EXPECT_EQ(platform.defaults->get("org.example.appAppLaunched"), std::nullopt);
    EXPECT_EQ(platform.devicesMade, 1);  // the report was gathered first
}

// A writer that cannot encode anything, as for a report holding a value it
// cannot write.
class FailingWriter : public platform::JSONSerialization {
  public:
    platform::DataPtr dataWithJSONObject(const platform::Dictionary&, unsigned,
                                         ErrorPtr& error) override {
        // Reports failure the way the caller expects it, with the error filled in and a null
        // result.
        error = std::make_shared<const Error>("NSCocoaErrorDomain", 3851, Error::UserInfo{});
        return nullptr;
    }
    std::optional<platform::JSONTopLevel> JSONObjectWithData(std::span<const std::uint8_t>,
                                                             unsigned, ErrorPtr&) override {
        // With no request sent there is no answer to parse, so reaching this method is a failure
        // in itself.
        ADD_FAILURE() << "nothing may be read";
        return std::nullopt;
    }
};

TEST_F(DownloadCheckTest, AReportThatCannotBeEncodedEndsSilently) {
    platform::Services services;
    services.jsonSerialization = [] { return std::make_shared<FailingWriter>(); };
    // Takes effect for this test body only and is undone before the fixture's doubles go away.
    platform::ScopedServicesOverride writer(std::move(services));
    int calls = 0;
    tracker.logDownload([&](std::any, ErrorPtr) { ++calls; });
    EXPECT_EQ(platform.session->tasksCreated(), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(platform.defaults->get("org.example.appAppLaunched"), std::nullopt);
}

TEST_F(DownloadCheckTest, TwoOverlappingCallsSendTwoRequestsAndGetTwoAnswers) {
    answerWith("{}");
    std::promise<void> release;
    // A shared future can be copied into the responder and waited on once for each request, which
    // a plain future does not allow.
    std::shared_future<void> released = release.get_future().share();
    // Hold the first answer back until both calls have been made.
    platform.session->setResponder([released](const platform::URLRequest&) {
        released.wait();
        return FakeURLSession::Answer{dataOf("{}"), nullptr, nullptr};
    });
    // Atomic because the handlers run away from the test thread, which reads the count.
    std::atomic<int> successes{0};
    auto handler = [&](std::any result, ErrorPtr error) {
        if (textOf(result) == tracker::kSuccessMessage && !error) {
            ++successes;
        }
    };
    tracker.logDownload(handler);
    tracker.logDownload(handler);
    // Released only after both calls have returned. Had the first answer come earlier, the flag
    // would be stored and the second call would be answered without a request.
    release.set_value();
    ASSERT_TRUE(platform.session->waitForCompletions(2));
    EXPECT_EQ(platform.session->requests().size(), 2u);
    EXPECT_EQ(successes, 2);
    EXPECT_TRUE(flag());
}

TEST_F(DownloadCheckTest, LogDownloadFromASuccessHandlerIsAnsweredAtOnceOnThatThread) {
    answerWith("[]");
    std::promise<std::pair<bool, bool>> outcome;  // (answered before return, same thread)
    tracker.logDownload([&](std::any, ErrorPtr) {
        bool answered = false;
        std::thread::id inner;
        // The flag is stored before the outer handler runs, so this call is answered on the spot
        // with an empty result and error code 477. That is also why it can capture the locals by
        // reference.
        DownloadTracker::sharedManager().logDownload([&](std::any result, ErrorPtr error) {
            answered = !result.has_value() && error && error->code() == 477;
            inner = std::this_thread::get_id();
        });
        // Set after the inner call has returned, so answered is true only if the inner handler ran
        // during that call. An inner handler that never ran leaves a thread id that matches no
        // thread.
        outcome.set_value({answered, inner == std::this_thread::get_id()});
    });
    auto [answered, sameThread] = outcome.get_future().get();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(sameThread);
    ASSERT_TRUE(platform.session->waitForCompletions(1));
    // The inner call must not have sent anything: the one request belongs to the outer call.
    EXPECT_EQ(platform.session->requests().size(), 1u);
}

TEST_F(DownloadCheckTest, LogDownloadFromAFailureHandlerSendsANewRequest) {
    // HTML does not parse as JSON, so each run fails and leaves the flag unset.
    answerWith("<html>busy</html>");
    std::atomic<int> failures{0};
    // A named std::function, because a lambda cannot refer to itself. It is captured by reference
    // and so has to outlive all three runs, which the wait below sees to.
    std::function<void(std::any, ErrorPtr)> handler = [&](std::any result, ErrorPtr error) {
        EXPECT_EQ(textOf(result), tracker::kFailureMessage);
        EXPECT_NE(error, nullptr);
        // The first and second failures call again and the third stops, giving three requests in
        // all.
        if (++failures < 3) {
            DownloadTracker::sharedManager().logDownload(handler);
        }
    };
    tracker.logDownload(handler);
    ASSERT_TRUE(platform.session->waitForCompletions(3));
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(platform.session->requests().size(), 3u);
    EXPECT_FALSE(flag());
}

TEST_F(DownloadCheckTest, TheHandlerAndTheTrackerAreReleasedAfterTheRun) {
    answerWith("{}");
    // Measured beforehand instead of assuming a number, because the shared tracker may have other
    // owners.
    const long ownersBefore = detail::TrackerAccess::sharedOwner().use_count();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::promise<long> ownersDuring;
    tracker.logDownload([token = std::move(token), &ownersDuring](std::any, ErrorPtr) {
        ownersDuring.set_value(detail::TrackerAccess::sharedOwner().use_count());
    });
    EXPECT_GT(ownersDuring.get_future().get(), ownersBefore);  // held while the answer runs
    // The handler reports from inside its own call, when it and the tracker are still held. Only
    // after the completion has ended can the checks below expect both to be released.
    ASSERT_TRUE(platform.session->waitForCompletions(1));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(detail::TrackerAccess::sharedOwner().use_count(), ownersBefore);
}

}  // namespace
}  // namespace quillfern
