// What tells the session apart to others: the User-Agent it sends, built from
// the program's name, and the name of its thread.
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/curl/curl_url_session.h"
#include "platform/curl/header_fields.h"
#include "platform/curl/session_fetch.h"
#include "support/cases.h"
#include "support/process.h"

namespace quillfern::session_tests {
namespace {

using testing::PrintTo;

using platform::curl_impl::userAgentProduct;
using testing::RecordedRequest;
using testing::TrackingService;

// One row serves two suites: a direct call of userAgentProduct, and a helper process started under
// that argv[0].
struct AgentCase {
    const char* name;
    // The program's argv[0].
    std::string argv0;
    // The product token it gives.
    std::string product;
};

// The process suite below picks rows by index, so a row inserted before index 8 changes which
// cases it runs. Add new rows at the end.
const std::vector<AgentCase>& agentCases() {
    // Built on the first call and kept until the program ends, so gtest may ask for the parameters
    // at any time and the reference stays valid.
    static const std::vector<AgentCase> cases = {
        {.name = "PlainName", .argv0 = "host-app", .product = "host-app"},
        {.name = "PathKeepsTheLastPart",
         .argv0 = "/opt/example/bin/Host.App_2",
         .product = "Host.App_2"},
        {.name = "TokenMarksKept", .argv0 = "a!#$%&'*+-.^_`|~z", .product = "a!#$%&'*+-.^_`|~z"},
        // A line break would end the field and start one of the name's making.
        {.name = "LineBreaksDropped", .argv0 = "app\r\nX-Injected: 1", .product = "appX-Injected1"},
        {.name = "OnlyALineBreak", .argv0 = "\r\n", .product = "Quillfern"},
        {.name = "Empty", .argv0 = "", .product = "Quillfern"},
        {.name = "SpacesTabsAndSeparatorsDropped",
         .argv0 = "my app\t(beta);v=1",
         .product = "myappbetav1"},
        {.name = "ControlAndDeleteDropped",
         .argv0 = std::string("a\x01\x1b\x7f"
                              "b"),
         .product = "ab"},
        {.name = "NonAsciiDropped",
         .argv0 = "caf\xc3\xa9-\xe2\x80\x8b"
                  "app",
         .product = "caf-app"},
        {.name = "OnlyNonAscii", .argv0 = "\xd0\xbf\xd1\x80\xd0\xb8", .product = "Quillfern"},
    };
    return cases;
}

class UserAgentProductTest : public ::testing::TestWithParam<AgentCase> {};

TEST_P(UserAgentProductTest, KeepsOnlyTokenCharacters) {
    const AgentCase& c = GetParam();
    // The test makes the path cut itself, as userAgentProduct is given a short name. For
    // "/opt/example/bin/Host.App_2" the last slash is at 16, so substr(17) gives "Host.App_2";
    // without a slash the whole string is used.
    const auto slash = c.argv0.rfind('/');
    const std::string shortName = slash == std::string::npos ? c.argv0 : c.argv0.substr(slash + 1);
    EXPECT_EQ(userAgentProduct(shortName), c.product);
}

INSTANTIATE_TEST_SUITE_P(Names, UserAgentProductTest, ::testing::ValuesIn(agentCases()),
                         testing::CaseName());

// Asks the library in use at run time, which can differ from the headers compiled against.
// LIBCURL_VERSION is used only when the call yields no version string.
std::string curlVersion() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->version != nullptr ? info->version : LIBCURL_VERSION;
}

// The names of the fields a request of the session carries by itself.
bool isSessionField(const std::string& name) {
    // Field names are case-insensitive in HTTP, hence strcasecmp. A field the session newly sends
    // by itself has to be added here, or the process test reports it as unexpected.
    for (const char* known : {"Host", "User-Agent", "Accept", "Accept-Encoding"}) {
        if (strcasecmp(name.c_str(), known) == 0) {
            return true;
        }
    }
    return false;
}

// A fixture of its own, though the parameter type is the same, lets this suite run on a few rows
// instead of starting a process for each one.
class UserAgentProcessTest : public ::testing::TestWithParam<AgentCase> {};

// A real process started with the crafted argv[0]: its request carries the
// product token and libcurl's version, and no field the name could add.
TEST_P(UserAgentProcessTest, RequestCarriesOnlyTheSanitisedName) {
    const AgentCase& c = GetParam();
    TrackingService service;
    // The helper is a separate process, so the service's CA reaches it through SSL_CERT_FILE and
    // not through Options::caFile as in mappedSession.
    std::map<std::string, std::optional<std::string>> environment = {
        {"SSL_CERT_FILE", service.caFile()},
        {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt}};
    // Here argv0 is passed whole, so for the path case the cut at the last slash has to happen in
    // the started process.
    auto result =
        testing::runProcess(QUILLFERN_URL_SESSION_HELPER, {"get", std::to_string(service.port())},
                            environment, std::chrono::seconds(60), c.argv0);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), c.product + " libcurl/" + curlVersion());
    // If the line break in "app\r\nX-Injected: 1" got through, X-Injected would arrive as a field
    // of its own and fail here.
    for (const auto& [name, value] : requests[0].headerFields) {
        EXPECT_TRUE(isSessionField(name)) << "unexpected field " << name << ": " << value;
    }
}

// The rows are the path, the line break inside a name, the lone line break, the empty name and the
// non-ASCII name.
INSTANTIATE_TEST_SUITE_P(Processes, UserAgentProcessTest,
                         ::testing::Values(agentCases()[1], agentCases()[3], agentCases()[4],
                                           agentCases()[5], agentCases()[8]),
                         testing::CaseName());

// getline drops the newline that ends a comm file. A file that can't be opened, such as that of a
// thread just ended, gives an empty name.
std::string threadNameOf(const std::string& commPath) {
    std::ifstream file(commPath);
    std::string name;
    std::getline(file, name);
    return name;
}

// The names of this process's threads, from /proc/self/task/*/comm.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    // An empty list makes the count in the test below 0, so an unreadable directory fails that
    // test.
    if (tasks == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            names.push_back(
                threadNameOf(std::string("/proc/self/task/") + entry->d_name + "/comm"));
        }
    }
    closedir(tasks);
    return names;
}

TEST(SessionThread, IsNamedForTheLibrary) {
    clearProxyVariables();
    TrackingService service;
    // thread-self resolves to whichever thread opens it, so the same path gives the caller's name
    // here and the session thread's name inside the completion.
    const std::string callerName = threadNameOf("/proc/thread-self/comm");
    auto session = mappedSession(service);
    std::string nameInCompletion;
    std::vector<std::string> namesWhileRunning;
    // The hook runs before fetch publishes the outcome under its lock, so both variables are fully
    // written once fetch returns. The session thread is still alive while it lists the threads.
    Outcome outcome = fetch(*session, getRequest(service.baseURL() + "/"), [&] {
        nameInCompletion = threadNameOf("/proc/thread-self/comm");
        namesWhileRunning = threadNames();
    });
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
    // The name has 13 characters; Linux keeps at most 15 for a thread.
    EXPECT_EQ(nameInCompletion, "quillfern-url");
    EXPECT_EQ(std::count(namesWhileRunning.begin(), namesWhileRunning.end(), "quillfern-url"), 1)
        << "one session, one thread of that name";
    EXPECT_EQ(threadNameOf("/proc/thread-self/comm"), callerName) << "the caller keeps its name";
}

}  // namespace
}  // namespace quillfern::session_tests
