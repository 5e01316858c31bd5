// The C tests' seam: FakePlatform and the download check behind C functions.
#include "capi_shim.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capi/completion_bridge.h"
#include "download_check/download_check_request.h"
#include "support/doubles.h"

namespace {

using quillfern::ErrorPtr;
using quillfern::testing::FakePlatform;
using quillfern::testing::FakeURLSession;

// Shared by the fake bundle and launchKey(), so the tests and the library address the same flag.
constexpr const char* kBundleIdentifier = "org.quillfern.test.capi";

// Empty until test_install_fake_platform runs. Most functions below dereference it unchecked, so
// installing comes first. The reference lets install and uninstall replace the owner itself.
std::unique_ptr<FakePlatform>& fakePlatform() {
    static std::unique_ptr<FakePlatform> platform;
    return platform;
}

// Owned apart from the platform so that it can be removed before it.
std::unique_ptr<quillfern::platform::ScopedServicesOverride>& jsonOverride() {
    static std::unique_ptr<quillfern::platform::ScopedServicesOverride> installed;
    return installed;
}

// Errors the test refers to by id, so that it can script one again.
std::vector<ErrorPtr>& keptErrors() {
    // An error's index is its id, so entries are only appended until uninstalling clears the list
    // and ids start at 0 again.
    static std::vector<ErrorPtr> errors;
    return errors;
}

ErrorPtr makeError(const char* domain, int64_t code, const char* description) {
    quillfern::Error::UserInfo info;
    info.emplace(std::string(quillfern::NSLocalizedDescriptionKey), std::string(description));
    return std::make_shared<const quillfern::Error>(domain, code, std::move(info));
}

// The lambda keeps a share of the error, so all answers carry the same object, not an equal copy.
// A test can therefore script one error twice by its id.
void scriptError(ErrorPtr error) {
    fakePlatform()->session->setResponder([error](const quillfern::platform::URLRequest&) {
        return FakeURLSession::Answer{nullptr, nullptr, error};
    });
}

// Has to match what launchKeyForBundle builds from the fake identifier:
// "org.quillfern.test.capiAppLaunched".
std::string launchKey() {
    return std::string(kBundleIdentifier) + "AppLaunched";
}

// A JSON writer that cannot encode anything and a reader that refuses all.
class FailingJSON : public quillfern::platform::JSONSerialization {
  public:
    // Fails through `error` plus an empty result, with code 1 here and 2 in the reader, so a test
    // can tell which side failed.
    quillfern::platform::DataPtr dataWithJSONObject(const quillfern::platform::Dictionary&,
                                                    unsigned, ErrorPtr& error) override {
        error =
            std::make_shared<const quillfern::Error>("test.json", 1, quillfern::Error::UserInfo{});
        return nullptr;
    }
    std::optional<quillfern::platform::JSONTopLevel> JSONObjectWithData(
        std::span<const std::uint8_t>, unsigned, ErrorPtr& error) override {
        error =
            std::make_shared<const quillfern::Error>("test.json", 2, quillfern::Error::UserInfo{});
        return std::nullopt;
    }
};

}  // namespace

extern "C" {

// Clears any earlier setup first, so a test that did not uninstall leaves no override, error or
// flag behind.
void test_install_fake_platform(void) {
    test_uninstall_fake_platform();
    fakePlatform() = std::make_unique<FakePlatform>();
    fakePlatform()->bundle->identifier = kBundleIdentifier;
}

void test_uninstall_fake_platform(void) {
    // The JSON override was installed over the platform's: remove it first.
    jsonOverride().reset();
    fakePlatform().reset();
    keptErrors().clear();
}

void test_set_launch_flag(int set) {
    fakePlatform()->defaults->set(launchKey(), set != 0);
}

void test_set_environment(const char* name, const char* value) {
    fakePlatform()->environment->set(
        name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

int test_launch_flag(void) {
    // A flag that was never stored reads as 0, the same as one stored as false.
    return fakePlatform()->defaults->get(launchKey()).value_or(false);
}

void test_script_body(const char* body) {
    auto data = quillfern::testing::dataOf(body);
    fakePlatform()->session->setResponder([data](const quillfern::platform::URLRequest&) {
        return FakeURLSession::Answer{data, {}, {}};
    });
}

void test_script_error(const char* domain, int64_t code, const char* description) {
    scriptError(makeError(domain, code, description));
}

void test_script_error_id(int id) {
    scriptError(keptErrors().at(static_cast<std::size_t>(id)));
}

int test_new_error(const char* domain, int64_t code, const char* description) {
    keptErrors().push_back(makeError(domain, code, description));
    // The index of the entry just added: the first error after installing gets 0.
    return static_cast<int>(keptErrors().size()) - 1;
}

void test_script_nothing(void) {
    fakePlatform()->session->setResponder(nullptr);
}

void test_fail_json_writer(void) {
    quillfern::platform::Services services;
    // The capture holds one FailingJSON, which all calls of the service share.
    services.jsonSerialization = [json = std::make_shared<FailingJSON>()] { return json; };
    jsonOverride() = std::make_unique<quillfern::platform::ScopedServicesOverride>(services);
}

int test_requests_sent(void) {
    return static_cast<int>(fakePlatform()->session->requests().size());
}

// Gives up after 30 seconds and returns 0, so a lost answer fails the test instead of hanging it.
int test_wait_for_answers(int count) {
    return fakePlatform()->session->waitForCompletions(count, std::chrono::seconds(30)) ? 1 : 0;
}

// Compares the calling thread, so it tells something only when called from inside a completion.
int test_on_session_thread(void) {
    return std::this_thread::get_id() == fakePlatform()->session->callbackThreadId() ? 1 : 0;
}

// Starts the check directly because logDownload takes no endpoint. The completion still passes
// through the C bridge, together with its context and release function.
void test_download_check_with_bad_endpoint(quillfern_completion_fn completion, void* context,
                                           void (*release_context)(void* context)) {
    quillfern::download_check::startDownloadCheck(
        quillfern::DownloadTracker::sharedManager(),
        quillfern::capi::makeCompletionHandler(completion, context, release_context), "not a url");
}

}  // extern "C"
