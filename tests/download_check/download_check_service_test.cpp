// The whole road from logDownload to the host's handler, through the real
// URL session, the real JSON layer and the real defaults file, against the
// local HTTPS tracking service.
#include <quillfern/DownloadTracker.h>

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <sstream>

#include "platform/curl/curl_url_session.h"
#include "platform/error.h"
#include "platform/plist/file_user_defaults.h"
#include "support/cases.h"
#include "support/doubles.h"
#include "support/endpoint_service.h"
#include "support/process.h"
#include "support/tracking_service.h"
#include "tracker/completion.h"

namespace quillfern {
namespace {

using testing::PrintTo;

using platform::curl_impl::CurlURLSession;
using platform::plist_impl::FileUserDefaults;
using testing::FakeBundle;
using testing::FakeDevice;
using testing::FakeDeviceFacts;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::TrackingService;

constexpr const char* kBundleId = "org.example.tracked";
// The bundle identifier followed directly by "AppLaunched", with no separator. It is written out
// in full so that a change in how the key is built shows up as a failure.
constexpr const char* kLaunchKey = "org.example.trackedAppLaunched";

// What the host's handler saw.
struct Outcome {
    // What the handler is given is kept as it arrives; the tests cast it to std::string
    // themselves.
    std::any result;
    ErrorPtr error;
    std::thread::id thread;
    // Read from the defaults file inside the handler, which shows whether the flag was stored
    // before the handler ran. It stays empty in tests that do not look at it.
    std::optional<bool> flagWhenCalled;
};

// Joins a local service, a curl session and a defaults file in a temporary folder, and puts them
// in place of the platform's services for the length of a test. Only the bundle and the device are
// fakes, so that the contents of the report are known.
class ServiceRoadTest : public ::testing::Test {
  protected:
    ServiceRoadTest()
        : service(testing::endpointServiceOptions()),
          defaultsPath(temp.path() + "/" + kBundleId + ".plist") {
        bundle->identifier = kBundleId;
        // The name holds a quote, a backslash, a line break and a two-byte UTF-8 character, so the
        // report arrives intact only if the JSON text is escaped and encoded correctly.
        bundle->info = std::make_shared<const platform::Dictionary>(platform::Dictionary{
            {"CFBundleName", std::string("Tracked \"App\"\\\n\xC3\xA9")},
            {"CFBundleShortVersionString", std::string("2.1")},
            {"CFBundleVersion", std::string("37")},
        });
        platform::UUID id;
        // Appears in the report as 12345678-9ABC-4DEF-8123-456789ABCDEF: the same bytes in order,
        // in upper case, grouped 8-4-4-4-12.
        id.bytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                    0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        facts.identifierForVendor = id;
        facts.name = "Büro\tPC";
        facts.systemVersion = "12";

        // The session's options are derived from the service, so the service has to be constructed
        // first.
        session = std::make_shared<CurlURLSession>(testing::endpointSessionOptions(service));
        defaults = std::make_shared<FileUserDefaults>(defaultsPath);

        platform::Services services;
        // Each factory captures its object by value and thus shares ownership instead of pointing
        // into the fixture. The device facts are copied at this point, so changing the facts
        // member afterwards has no effect on the devices made.
        services.standardUserDefaults = [d = defaults] { return d; };
        services.mainBundle = [b = bundle] { return b; };
        services.newDevice = [f = facts] { return std::make_unique<FakeDevice>(f); };
        services.sharedSession = [s = session] { return s; };
        // Installed last, once each factory is filled in. The member is optional because the
        // services can only be put together in the constructor's body.
        installed.emplace(std::move(services));
    }

    // The flag as a fresh reader of the file sees it.
    bool flagInFile() const { return FileUserDefaults(defaultsPath).boolForKey(kLaunchKey); }

    // Turns the asynchronous call into a blocking one: the handler fills a promise on whichever
    // thread it runs, and the test thread waits for it and gets back all that the handler saw.
    Outcome logDownloadAndWait() {
        // A std::promise cannot be copied, so sharing it keeps the handler copyable, and the
        // handler keeps the promise alive for as long as it exists itself.
        auto promise = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> future = promise->get_future();
        DownloadTracker::sharedManager().logDownload(
            [this, promise](std::any result, ErrorPtr error) {
                // The thread and the flag are taken here, within the call, because by the time the
                // waiting thread reads the outcome both questions would have other answers.
                promise->set_value(Outcome{std::move(result), std::move(error),
                                           std::this_thread::get_id(), flagInFile()});
            });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }

    // Declared first because members are initialised in this order and defaultsPath is built from
    // the folder's path. It is also destroyed last, after the objects that use the file in it.
    TempDir temp;
    TrackingService service;
    std::string defaultsPath;
    std::shared_ptr<FakeBundle> bundle = std::make_shared<FakeBundle>();
    FakeDeviceFacts facts;
    std::shared_ptr<CurlURLSession> session;
    std::shared_ptr<FileUserDefaults> defaults;
    // Declared last and so destroyed first: the override is gone before the objects its factories
    // hand out lose their fixture.
    std::optional<platform::ScopedServicesOverride> installed;
};

// Tracked is the one success. The other three say where the error comes from: reading the body,
// the answer's status, or the session itself.
enum class Expect { Tracked, ReaderError, ServiceUnavailable, SessionError };

struct AnswerCase {
    const char* name;
    ScriptedAnswer answer;
    Expect expect;
};

// ServiceRoadTest already derives from ::testing::Test, so the parameter comes in through the
// plain interface; TestWithParam would add a second Test base.
class OutcomeTableTest : public ServiceRoadTest,
                         public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OutcomeTableTest, TheAnswerDecidesTheOutcomeAndTheFlag) {
    const AnswerCase& c = GetParam();
    service.setHandler([&](const RecordedRequest&) { return c.answer; });
    Outcome outcome = logDownloadAndWait();

    // The handler runs on the session's own thread and not on the caller's, so a host must not
    // expect to be called back where it called from.
    EXPECT_EQ(outcome.thread, session->sessionThreadId());
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    // The pointer form of any_cast gives null for another type instead of throwing. In success and
    // failure alike the result must hold a std::string.
    const std::string* text = std::any_cast<std::string>(&outcome.result);
    ASSERT_NE(text, nullptr);
    switch (c.expect) {
        case Expect::Tracked:
            EXPECT_EQ(*text, tracker::kSuccessMessage);
            EXPECT_EQ(outcome.error, nullptr);
            EXPECT_EQ(outcome.flagWhenCalled, true);  // stored before the handler ran
            EXPECT_TRUE(flagInFile());
            // Returns instead of breaking, because the checks after the switch are for the failing
            // kinds only.
            return;
        case Expect::ReaderError:
            ASSERT_NE(outcome.error, nullptr);
            EXPECT_EQ(outcome.error->domain(), "NSCocoaErrorDomain");
            EXPECT_EQ(outcome.error->code(), 3840);
            break;
        case Expect::ServiceUnavailable:
            ASSERT_NE(outcome.error, nullptr);
            EXPECT_EQ(outcome.error->domain(), "NSURLErrorDomain");
            EXPECT_EQ(outcome.error->code(), -1011);
            // The status must be readable in the description, for instance "503", since the domain
            // and code are the same for each status in this group.
            EXPECT_NE(outcome.error->localizedDescription().find(std::to_string(c.answer.status)),
                      std::string::npos);
            break;
        case Expect::SessionError:
            ASSERT_NE(outcome.error, nullptr);
            // Only the domain is checked for a connection that closes without an answer; the exact
            // code is left open.
            EXPECT_EQ(outcome.error->domain(), "NSURLErrorDomain");
            break;
    }
    // Shared by the three failing kinds: whatever the error, the text is the same and no flag is
    // left in the file.
    EXPECT_EQ(*text, tracker::kFailureMessage);
    EXPECT_FALSE(flagInFile());

    // Not tracked: the next call reports again.
    service.setHandler([](const RecordedRequest&) { return ScriptedAnswer::text(200, "{}"); });
    Outcome second = logDownloadAndWait();
    EXPECT_EQ(std::any_cast<std::string>(second.result), tracker::kSuccessMessage);
    // One request for each call. A total of two shows that the failed call was not repeated behind
    // the caller's back and that the second one did go out.
    EXPECT_EQ(service.requestCount(), 2u);
}

// The body decides for 200, 201, 404 and 409: an object or array counts as tracked even with a
// 404, while an empty body, HTML or a bare true is a reader error. For 429, 500 and 503 the status
// wins although the bodies would parse.
INSTANTIATE_TEST_SUITE_P(
    Answers, OutcomeTableTest,
    ::testing::Values(AnswerCase{.name = "EmptyObject",
                                 .answer = ScriptedAnswer::text(200, "{}"),
                                 .expect = Expect::Tracked},
                      AnswerCase{.name = "EmptyArray",
                                 .answer = ScriptedAnswer::text(200, "[]"),
                                 .expect = Expect::Tracked},
                      AnswerCase{.name = "ObjectWithContent",
                                 .answer = ScriptedAnswer::text(201, "{\"ok\":true}"),
                                 .expect = Expect::Tracked},
                      AnswerCase{.name = "NotFoundWithObject",
                                 .answer = ScriptedAnswer::text(404, "{\"error\":1}"),
                                 .expect = Expect::Tracked},
                      AnswerCase{.name = "ConflictWithObject",
                                 .answer = ScriptedAnswer::text(409, "{}"),
                                 .expect = Expect::Tracked},
                      AnswerCase{.name = "ZeroLengthBody",
                                 .answer = ScriptedAnswer::text(200, ""),
                                 .expect = Expect::ReaderError},
                      AnswerCase{.name = "NoContent",
                                 .answer = ScriptedAnswer::text(204, ""),
                                 .expect = Expect::ReaderError},
                      AnswerCase{.name = "Scalar",
                                 .answer = ScriptedAnswer::text(200, "true"),
                                 .expect = Expect::ReaderError},
                      AnswerCase{.name = "Html",
                                 .answer = ScriptedAnswer::text(200, "<html><body>ok</body></html>",
                                                                "text/html"),
                                 .expect = Expect::ReaderError},
                      AnswerCase{.name = "ServerErrorWithObject",
                                 .answer = ScriptedAnswer::text(500, "{}"),
                                 .expect = Expect::ServiceUnavailable},
                      AnswerCase{.name = "UnavailableWithArray",
                                 .answer = ScriptedAnswer::text(503, "[]"),
                                 .expect = Expect::ServiceUnavailable},
                      AnswerCase{.name = "TooManyRequestsWithObject",
                                 .answer = ScriptedAnswer::text(429, "{}"),
                                 .expect = Expect::ServiceUnavailable},
                      AnswerCase{.name = "ClosedWithoutAnswer",
                                 .answer =
                                     [] {
                                         // closeWithoutAnswer is set on a finished object, which
                                         // takes a statement, so a lambda called on the spot
                                         // builds the value inside the table.
                                         ScriptedAnswer a;
                                         a.closeWithoutAnswer = true;
                                         return a;
                                     }(),
                                 .expect = Expect::SessionError}),
    testing::CaseName());

TEST_F(ServiceRoadTest, TheServiceReceivesExactlyTheReport) {
    Outcome outcome = logDownloadAndWait();
    EXPECT_EQ(std::any_cast<std::string>(outcome.result), tracker::kSuccessMessage);
    std::vector<RecordedRequest> requests = service.requests();
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    // The "api" segment appears twice in the path that the service must receive.
    EXPECT_EQ(request.path, "/api/api/download-check");
    // Counted over the whole list instead of looked up, so that a second field fails the test.
    // libcurl adds this very type to a POST by default, so a duplicate would not show in the
    // value.
    int contentTypes = 0;
    for (const auto& [name, value] : request.headerFields) {
        // HTTP field names do not depend on case, so the spelling on the wire must not matter.
        if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            ++contentTypes;
            EXPECT_EQ(value, "application/x-www-form-urlencoded");
        }
    }
    EXPECT_EQ(contentTypes, 1);
    nlohmann::json body = nlohmann::json::parse(request.body);
    // Comparing whole objects also catches an extra member, while member order plays no part.
    // BuildVersion joins "Version: ", "2.1", "." and "37". The extra parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ(body, (nlohmann::json{
                        {"DeviceId", "12345678-9ABC-4DEF-8123-456789ABCDEF"},
                        {"BundleId", kBundleId},
                        {"BuildVersion", "Version: 2.1.37"},
                        {"AppName", "Tracked \"App\"\\\n\xC3\xA9"},
                        {"osVersion", "12"},
                        {"ModelNumber", "Büro\tPC"},
                    }));
}

TEST_F(ServiceRoadTest, AnAnswerCutOffMidBodyIsNotTracked) {
    // The session reports a cut body as a lost connection with no body.
    service.setHandler([](const RecordedRequest&) {
        ScriptedAnswer a = ScriptedAnswer::text(200, "{\"partial\": true}");
        // Six of the 17 bytes are sent, so the client gets a 200 status and the start of an object
        // before the connection closes.
        a.closeAfterBodyBytes = 6;
        return a;
    });
    Outcome outcome = logDownloadAndWait();
    EXPECT_EQ(std::any_cast<std::string>(outcome.result), tracker::kFailureMessage);
    ASSERT_NE(outcome.error, nullptr);
    // The code is the session's and not the reader's, although the six bytes would not parse
    // either: the cut body never got as far as the reader.
    EXPECT_EQ(outcome.error->code(), platform::NSURLErrorNetworkConnectionLost);
    EXPECT_FALSE(flagInFile());
}

TEST_F(ServiceRoadTest, ATransportFailureHandsOnTheSessionsVeryError) {
    // A session double that forwards to the real one and keeps the error it
    // delivered, so the handler's error can be compared by identity.
    struct Recording : platform::URLSession {
        std::shared_ptr<URLSession> real;
        // Shared with the completion lambda, so that the lambda does not need the Recording object
        // itself to store the error.
        std::shared_ptr<ErrorPtr> delivered = std::make_shared<ErrorPtr>();
        std::shared_ptr<platform::URLSessionDataTask> dataTask(
            platform::URLRequest request, platform::DataTaskCompletion completion) override {
            // The real session's task is returned as it is, so whatever the caller does with the
            // task acts on the real transfer.
            return real->dataTask(
                std::move(request),
                [completion = std::move(completion), d = delivered](
                    platform::DataPtr body, platform::URLResponsePtr response, ErrorPtr error) {
                    *d = error;
                    // Must come after the error has been stored, because this moves it away. It
                    // also means the error is in place before the handler can release the waiting
                    // test thread.
                    completion(std::move(body), std::move(response), std::move(error));
                });
        }
    };
    auto recording = std::make_shared<Recording>();
    // Nothing listens on port 1.
    recording->real = std::make_shared<CurlURLSession>(testing::endpointSessionOptions(service, 1));
    platform::Services services;
    services.sharedSession = [recording] { return recording; };
    // Lies inside the fixture's own override and ends with this test body, before the fixture is
    // torn down.
    platform::ScopedServicesOverride refused(std::move(services));

    Outcome outcome = logDownloadAndWait();
    EXPECT_EQ(std::any_cast<std::string>(outcome.result), tracker::kFailureMessage);
    ASSERT_NE(outcome.error, nullptr);
    // Compares addresses: the handler must get the same error object, not a copy or a new one with
    // an equal code.
    EXPECT_EQ(outcome.error.get(), recording->delivered->get());
    EXPECT_EQ(outcome.error->code(), platform::NSURLErrorCannotConnectToHost);
    EXPECT_FALSE(flagInFile());
}

// Rows of the outcome table that the real session cannot produce on demand:
// a body together with an error, and neither body nor error.
struct DoubleCase {
    const char* name;
    // No value means that the session delivers a null body, whereas an empty string is a body of
    // length zero. The table expects different results: no error for the first, a reader error for
    // the second.
    std::optional<std::string> body;
    bool withError;
    bool tracked;
    // Which error reaches the handler: the session's, the reader's or none.
    enum { Session, Reader, None } passed;
};

class SessionDoubleOutcomeTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(SessionDoubleOutcomeTest, BodyAndErrorCombinations) {
    const DoubleCase& c = GetParam();
    testing::FakePlatform platform;
    platform.bundle->identifier = kBundleId;
    // Made once, outside the responder, so that its address can be compared with what the handler
    // gets.
    auto sessionError = platform::makeURLError(-1005, "The network connection was lost.", "x");
    platform.session->setResponder([&](const platform::URLRequest&) {
        return testing::FakeURLSession::Answer{c.body ? testing::dataOf(*c.body) : nullptr, nullptr,
                                               c.withError ? sessionError : nullptr};
    });
    std::promise<Outcome> promise;
    // The handler holds the promise by reference, which works because the test waits below for it
    // to be filled before the promise goes out of scope.
    DownloadTracker::sharedManager().logDownload([&](std::any result, ErrorPtr error) {
        promise.set_value(Outcome{std::move(result), std::move(error), {}, {}});
    });
    Outcome outcome = promise.get_future().get();
    EXPECT_EQ(std::any_cast<std::string>(outcome.result),
              c.tracked ? tracker::kSuccessMessage : tracker::kFailureMessage);
    // A key that was never written counts as false, so failing rows pass whether or not anything
    // was stored.
    EXPECT_EQ(platform.defaults->get(kLaunchKey).value_or(false), c.tracked);
    switch (c.passed) {
        case DoubleCase::Session:
            // Identity again: the session's error has to be passed on untouched.
            EXPECT_EQ(outcome.error.get(), sessionError.get());
            break;
        case DoubleCase::Reader:
            ASSERT_NE(outcome.error, nullptr);
            EXPECT_EQ(outcome.error->domain(), "NSCocoaErrorDomain");
            EXPECT_EQ(outcome.error->code(), 3840);
            break;
        case DoubleCase::None:
            EXPECT_EQ(outcome.error, nullptr);
            break;
    }
    // The promise is filled from within the session's callback, so the outcome can be here before
    // that callback has returned. Waiting for the completion keeps the locals it refers to alive
    // until then.
    ASSERT_TRUE(platform.session->waitForCompletions(1));
}

// The body is judged before the error. "{}" with an error is tracked and the error is dropped; a
// broken body with an error yields the reader's error, not the session's. The session's error
// comes through only when there is no body, and with neither the handler gets a failure text and a
// null error.
INSTANTIATE_TEST_SUITE_P(Combinations, SessionDoubleOutcomeTest,
                         ::testing::Values(DoubleCase{.name = "NeitherBodyNorError",
                                                      .body = std::nullopt,
                                                      .withError = false,
                                                      .tracked = false,
                                                      .passed = DoubleCase::None},
                                           DoubleCase{.name = "NoBodyAndAnError",
                                                      .body = std::nullopt,
                                                      .withError = true,
                                                      .tracked = false,
                                                      .passed = DoubleCase::Session},
                                           DoubleCase{.name = "ParsingBodyAndAnError",
                                                      .body = "{}",
                                                      .withError = true,
                                                      .tracked = true,
                                                      .passed = DoubleCase::None},
                                           DoubleCase{.name = "BadBodyAndAnError",
                                                      .body = "{\"a\":",
                                                      .withError = true,
                                                      .tracked = false,
                                                      .passed = DoubleCase::Reader},
                                           DoubleCase{.name = "EmptyBodyNoError",
                                                      .body = "",
                                                      .withError = false,
                                                      .tracked = false,
                                                      .passed = DoubleCase::Reader}),
                         testing::CaseName());

}  // namespace
}  // namespace quillfern
