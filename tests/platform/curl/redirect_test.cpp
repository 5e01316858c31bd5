// The URL session's redirects, followed hop by hop.
#include <gtest/gtest.h>

#include "platform/curl/url_session_fixture.h"
#include "support/cases.h"

namespace quillfern::url_session_tests {
namespace {

using testing::PrintTo;

// ---- Redirects ----

struct RedirectCase {
    const char* name;
    int status;
    std::string method;
    // The method of the second request, and whether it carries the body.
    std::string followMethod;
    // Also decides what is expected of the fields that describe the body: Content-Type is kept or
    // dropped together with it.
    bool keepsBody;
};

// URLSessionTest itself takes no parameter, so that the TEST_F cases below can use it directly;
// the parameter is mixed in here.
class RedirectTest : public URLSessionTest, public ::testing::WithParamInterface<RedirectCase> {};

// Each case sends one request with a body to /start and compares the two requests the service
// recorded. For Post302, a POST with "payload" must be followed by a GET of /next without a body;
// for Post307 the second request must repeat the POST and its body.
TEST_P(RedirectTest, FollowsAsThePlatformDoes) {
    const RedirectCase& c = GetParam();
    // X-Hop is present on both answers with different values, so the check on the response can
    // tell whose fields the session handed out.
    service_.setHandler([&](const RecordedRequest& request) {
        if (request.path == "/start") {
            return withField(ScriptedAnswer::redirect(c.status, "/next"), "X-Hop", "redirect");
        }
        return withField(ScriptedAnswer::text(200, "arrived"), "X-Hop", "final");
    });
    auto session = mappedSession();
    URLRequest request = makeRequest(serviceURL("/start"), c.method, "payload");
    // One field describes the body and the other does not. When the body is dropped, Content-Type
    // has to go with it, while X-Custom must survive every redirect.
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    request.setValueForHTTPHeaderField("kept", "X-Custom");
    Outcome outcome = fetch(*session, std::move(request));

    // The streamed text is evaluated only when the assertion fails, which is just when error is
    // not null, so the dereference never meets a null pointer.
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
    EXPECT_EQ(textOf(outcome.body), "arrived");
    ASSERT_NE(outcome.response, nullptr);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_EQ(outcome.response->url, serviceURL("/next"));
    // The fields of the final response, not those of the redirect.
    EXPECT_EQ(responseField(outcome.response, "X-Hop"), "final");

    auto requests = service_.requests();
    // This has to be an ASSERT, as the lines below index both entries and would read past the end
    // if no redirect had been followed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, "payload");
    EXPECT_EQ(requests[1].path, "/next");
    EXPECT_EQ(requests[1].method, c.followMethod);
    EXPECT_EQ(requests[1].header("X-Custom"), "kept");
    if (c.keepsBody) {
        EXPECT_EQ(requests[1].body, "payload");
        EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
    } else {
        EXPECT_EQ(requests[1].body, "");
        // No value means that the field was not sent at all; a Content-Length of 0 would fail
        // here.
        EXPECT_EQ(requests[1].header("Content-Length"), std::nullopt);
        EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
    }
}

// The status alone does not settle the outcome. A 302 turns POST into GET but leaves PUT and its
// body as they are, whereas a 303 turns both into GET; Put302 and Put303 hold that difference.
INSTANTIATE_TEST_SUITE_P(Redirects, RedirectTest,
                         ::testing::Values(RedirectCase{.name = "Post301",
                                                        .status = 301,
                                                        .method = "POST",
                                                        .followMethod = "GET",
                                                        .keepsBody = false},
                                           RedirectCase{.name = "Post302",
                                                        .status = 302,
                                                        .method = "POST",
                                                        .followMethod = "GET",
                                                        .keepsBody = false},
                                           RedirectCase{.name = "Post303",
                                                        .status = 303,
                                                        .method = "POST",
                                                        .followMethod = "GET",
                                                        .keepsBody = false},
                                           RedirectCase{.name = "Put303",
                                                        .status = 303,
                                                        .method = "PUT",
                                                        .followMethod = "GET",
                                                        .keepsBody = false},
                                           RedirectCase{.name = "Post307",
                                                        .status = 307,
                                                        .method = "POST",
                                                        .followMethod = "POST",
                                                        .keepsBody = true},
                                           RedirectCase{.name = "Post308",
                                                        .status = 308,
                                                        .method = "POST",
                                                        .followMethod = "POST",
                                                        .keepsBody = true},
                                           RedirectCase{.name = "Put302",
                                                        .status = 302,
                                                        .method = "PUT",
                                                        .followMethod = "PUT",
                                                        .keepsBody = true}),
                         testing::CaseName());

struct ChainCase {
    const char* name;
    // Counts the redirects the service gives, not the requests: a chain followed to its end takes
    // hops + 1 requests.
    int hops;
};

class RedirectChainTest : public URLSessionTest, public ::testing::WithParamInterface<ChainCase> {};

// With 20 hops, /hop/0 to /hop/19 redirect and /hop/20 answers "end", which makes 21 requests.
// With 21 hops, /hop/20 redirects as well, but the session has already followed 20 and gives up
// there.
TEST_P(RedirectChainTest, FollowsTwentyAndNoMore) {
    const int hops = GetParam().hops;
    service_.setHandler([&](const RecordedRequest& request) {
        // Takes the number after the prefix, so "/hop/7" gives 7. A path without a number would
        // make std::stoi throw, so this handler suits only requests of that form.
        const int hop = std::stoi(request.path.substr(std::string("/hop/").size()));
        if (hop < hops) {
            return ScriptedAnswer::redirect(302, "/hop/" + std::to_string(hop + 1));
        }
        return ScriptedAnswer::text(200, "end");
    });
    auto session = mappedSession();
    const std::string url = serviceURL("/hop/0");
    Outcome outcome = fetch(*session, makeRequest(url));
    if (hops <= 20) {
        ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        EXPECT_EQ(textOf(outcome.body), "end");
        EXPECT_EQ(service_.requestCount(), static_cast<std::size_t>(hops + 1));
    } else {
        // The error names the URL whose redirect was refused, /hop/20, and not the target /hop/21.
        // That target is never requested, so the count is 21 here too.
        expectURLError(outcome, platform::NSURLErrorHTTPTooManyRedirects, serviceURL("/hop/20"));
        EXPECT_EQ(service_.requestCount(), 21u);
    }
}

// The two values lie on either side of the limit, so a shift of one in either direction fails a
// case.
INSTANTIATE_TEST_SUITE_P(Redirects, RedirectChainTest,
                         ::testing::Values(ChainCase{.name = "TwentyHops", .hops = 20},
                                           ChainCase{.name = "TwentyOneHops", .hops = 21}),
                         testing::CaseName());

TEST_F(URLSessionTest, RedirectToPlainHTTPIsRefused) {
    service_.setHandler([](const RecordedRequest&) {
        // The host is the service's own, which leaves the change of scheme as the ground for
        // refusing.
        return ScriptedAnswer::redirect(302, "http://" + std::string(kServiceHost) + "/insecure");
    });
    auto session = mappedSession();
    Outcome outcome = fetch(*session, makeRequest(serviceURL("/start"), "POST", "{}"));
    EXPECT_EQ(outcome.body, nullptr);
    ASSERT_NE(outcome.error, nullptr);
    // Only the domain is compared, so the test does not pin down which code a refused redirect
    // gives.
    EXPECT_EQ(outcome.error->domain(), platform::NSURLErrorDomain);
    EXPECT_EQ(service_.requestCount(), 1u);
}

// The chain goes from /start to /same on the first host and then to /elsewhere on another. Every
// step is a 307, so the change of host is what sets the last step apart from the one before.
TEST_F(URLSessionTest, CredentialsStayWithTheirHost) {
    service_.setHandler([](const RecordedRequest& request) {
        if (request.path == "/start") {
            return ScriptedAnswer::redirect(307, "/same");
        }
        if (request.path == "/same") {
            // An absolute URL is needed to change the host; the relative "/same" above stays on
            // the current one. Requests to both names arrive at the same service_, which records
            // all three.
            return ScriptedAnswer::redirect(307, serviceURL("/elsewhere", kOtherHost));
        }
        return ScriptedAnswer::text(200, "done");
    });
    auto session = mappedSession();
    URLRequest request = makeRequest(serviceURL("/start"));
    request.setValueForHTTPHeaderField("Bearer secret", "Authorization");
    Outcome outcome = fetch(*session, std::move(request));
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret");
    // Shows that the third request really was addressed to the other host, without which the
    // missing Authorization would prove nothing.
    EXPECT_EQ(requests[2].header("Host"), kOtherHost);
    EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace quillfern::url_session_tests
